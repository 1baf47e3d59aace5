// The permissions window in the headless harness: what the recording painter
// shows for each set of flags, and what the footer and the rows do.

#include "orvelle_permissions/window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelle_ui_testing/harness.hpp"
#include "permissions_fixture.hpp"

namespace {

using orvelle_permissions_testing::RecorderOnFakes;
using orvelle_ui::Color32;
using orvelle_ui::PaintOp;
using orvelle_ui::Rect;
namespace permissions = orvelle::permissions;

constexpr Color32 green = Color32::straight(0x3D, 0xDC, 0x97);
constexpr Color32 red = Color32::straight(0xFF, 0x55, 0x66);
constexpr Color32 grey_strip = Color32::straight(0x2A, 0x37, 0x4D);
constexpr Color32 grey_dot = Color32::straight(0x56, 0x62, 0x7A);

// The three flags go to the fakes in the order screen, listening, accessibility, and the first
// frame is drawn at once so every lookup has painted ops to search. `result` keeps the last return
// of `draw`; the tests read false as the window closing.
struct Window {
    RecorderOnFakes fakes;
    orvelle_ui_testing::Harness h{{600, 760}};
    bool result = true;
    bool close = false;

    Window(bool screen, bool listening, bool accessibility)
        : fakes(screen, listening, accessibility) {
        frame();
    }
    void frame() {
        // `close` is passed in at each frame, so setting it before a frame makes that frame see a
        // close request.
        h.frame([&] { result = permissions::draw(h.painter(), *fakes.recorder, close); });
    }
    // Matches the whole label exactly, so "Continue" never finds "Continue without typing focus";
    // gives the first match in paint order, or null.
    const PaintOp* text(std::string_view t) {
        for (const PaintOp& op : h.painter().ops())
            if ((op.kind == PaintOp::Kind::Text || op.kind == PaintOp::Kind::TextWrapped) &&
                op.text == t)
                return &op;
        return nullptr;
    }
    void click(std::string_view label) {
        const PaintOp* op = text(label);
        ASSERT_TRUE(op) << label;
        // The click lands in a frame drawn with the same call, so `result` holds what that frame
        // returned.
        h.click(op->rect.center(),
                [&] { result = permissions::draw(h.painter(), *fakes.recorder, close); });
    }
    // The 64-point rows, top to bottom.
    std::vector<Rect> rows() {
        std::vector<Rect> out;
        for (const PaintOp& op : h.painter().ops())
            if (op.kind == PaintOp::Kind::RectFilled && op.rect.height() == 64 &&
                op.rect.width() > 500)
                out.push_back(op.rect);
        return out;
    }
    // The strip's and the dot's colours of row `i`, and its state text.
    struct Look {
        Color32 strip, dot;
        std::string state;
    };
    Look look(std::size_t i) {
        const Rect r = rows().at(i);
        Look out{};
        for (const PaintOp& op : h.painter().ops()) {
            // Only ops lying wholly inside the row's vertical span count; a later matching op
            // overwrites an earlier one, and `state` stays empty when the row shows neither text.
            if (op.rect.min.y < r.min.y || op.rect.max.y > r.max.y)
                continue;
            if (op.kind == PaintOp::Kind::RectFilled && op.rect.width() == 3)
                out.strip = op.color;
            if (op.kind == PaintOp::Kind::RectFilled && op.rect.width() == 8 &&
                op.rect.height() == 8)
                out.dot = op.color;
            if (op.kind == PaintOp::Kind::Text &&
                (op.text == "Granted" || op.text == "Not granted"))
                out.state = op.text;
        }
        return out;
    }
};

TEST(PermissionsWindow, RowsShowEachFlag) {
    // Screen and accessibility are missing and listening is granted: rows 0 and 3 are red, row 4
    // green, rows 1 and 2 grey with no state text.
    Window w(false, true, false);
    ASSERT_EQ(w.rows().size(), 5u);
    struct Want {
        Color32 strip, dot;
        const char* state;
    };
    const Want want[] = {{red, red, "Not granted"},
                         {grey_strip, grey_dot, ""},
                         {grey_strip, grey_dot, ""},
                         {red, red, "Not granted"},
                         {green, green, "Granted"}};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto got = w.look(i);
        EXPECT_EQ(got.strip, want[i].strip) << i;
        EXPECT_EQ(got.dot, want[i].dot) << i;
        EXPECT_EQ(got.state, want[i].state) << i;
    }
    // The window opens at start because not every flag is granted.
    EXPECT_TRUE(permissions::opens_at_start(*w.fakes.recorder));
}

TEST(PermissionsWindow, EverythingGrantedShowsCheckAgainAndContinueOnly) {
    Window w(true, true, true);
    EXPECT_FALSE(permissions::opens_at_start(*w.fakes.recorder));
    EXPECT_TRUE(w.text("Check again"));
    EXPECT_FALSE(w.text("Continue without typing focus"));
    // Only the rows of the three flags are checked; the grey rows stay grey.
    for (std::size_t i : {0u, 3u, 4u})
        EXPECT_EQ(w.look(i).strip, green);
    w.click("Continue");
    EXPECT_FALSE(w.result);
}

TEST(PermissionsWindow, WithoutScreenAccessNothingContinues) {
    // Without screen access, neither continue button closes the window.
    Window w(false, false, true);
    w.click("Continue");
    EXPECT_TRUE(w.result);
    ASSERT_TRUE(w.text("Continue without typing focus"));
    w.click("Continue without typing focus");
    EXPECT_TRUE(w.result);
    // The close button always closes.
    w.close = true;
    w.frame();
    EXPECT_FALSE(w.result);
}

TEST(PermissionsWindow, ContinueWithoutTypingFocusCloses) {
    // Only accessibility is missing, so the window can be left without typing focus.
    Window w(true, true, false);
    w.click("Continue without typing focus");
    EXPECT_FALSE(w.result);
}

TEST(PermissionsWindow, CheckAgainAndRowButtonsReadTheLayerAgain) {
    Window w(true, true, false);
    EXPECT_EQ(w.look(3).strip, red);
    // The fake layer changes, but the rows change only once "Check again" reads it again.
    w.fakes.permissions->accessibility = true;
    w.fakes.permissions->screen_capture = false;
    w.click("Check again");
    EXPECT_TRUE(w.result);
    // The rows are checked after one more frame, drawn after the click's frame.
    w.frame();
    EXPECT_EQ(w.look(3).strip, green);
    EXPECT_EQ(w.look(0).strip, red);
    // The recorder's screen access follows the re-read value.
    EXPECT_FALSE(w.fakes.recorder->screen_access);

    // "Grant" asks again and re-reads screen access; nothing is opened.
    w.fakes.permissions->screen_capture = true;
    w.click("Grant");
    w.frame();
    EXPECT_EQ(w.look(0).strip, green);
    // The read count is taken before "Allow" so that an equal count afterwards shows the camera
    // row queried nothing.
    const int reads = w.fakes.permissions->reads;
    w.click("Allow");  // the camera row: never queried
    EXPECT_EQ(w.fakes.permissions->reads, reads);
    EXPECT_TRUE(w.fakes.opener->opened.empty());
    EXPECT_TRUE(w.result);
}

}  // namespace
