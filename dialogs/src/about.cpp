// The About dialog: the program's version, the update check and download on
// the worker set, the start-up check switch, and what this build sends over
// the network.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>

#include "modal.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::dialogs {

namespace fs = std::filesystem;
namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_support::channel::RecvError;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Painter;
using orvelle_ui::Rect;
using theme::TextStyle;
using updates::UpdateInfo;

namespace {

using namespace std::chrono_literals;

// The dialog's veil colour; the other constants here colour the update offer card, the small
// buttons and the status text.
constexpr Color32 about_dim = theme::VEIL;
constexpr Color32 error_text = theme::RED_TEXT;
constexpr Color32 offer_border = theme::dialogs::OFFER_EDGE;
constexpr Color32 offer_fill = theme::dialogs::OFFER_FILL;
constexpr Color32 small_fill = theme::CONTROL;
constexpr Color32 small_hover = theme::CONTROL_HOVER;
constexpr Color32 small_text = theme::SOFT_WHITE;
constexpr Color32 small_dim = theme::dialogs::SMALL_DIM;
// While a check or download is pending, the About dialog asks for another frame after this delay,
// so the channels are polled even when nothing else repaints.
constexpr auto poll_delay = 120ms;

void note(orvelle_ui::ProbeKind kind, std::string_view label, const Rect& r, ImGuiID id,
          std::string_view value = {}) {
    // Records the widget only when context slots exist and a probe is installed; otherwise nothing
    // is recorded.
    if (orvelle_ui::ContextSlots* s = orvelle_ui::context_slots(); s && s->probe)
        s->probe->record(kind, label, r, id, value);
}

// A line of text at `size` in `color`, wrapped at `width` (0: the
// available width).
void line(Painter& p, std::string_view text, float size, Color32 color, float width = 0) {
    // A width of 0 or less falls back to the available width.
    const float w = width > 0 ? width : kit::available_width();
    // The height is measured wrapped at the same width `w`, so the allocated rect fits every
    // wrapped line.
    const float h = p.text_size(text, TextStyle::Body, w, size).y;
    const Rect r = kit::allocate({w, h});
    p.text_wrapped(r.min, w, text, TextStyle::Body, color, size);
    note(orvelle_ui::ProbeKind::Label, text, r, 0);
}

// A link: its label, a pointing hand while hovered, `open` on a click.
bool link(Painter& p, std::string_view label) {
    // Measured unwrapped (width 0), so a link always takes a single line at 12.5.
    const ImVec2 size = p.text_size(label, TextStyle::Body, 0, 12.5f);
    const Rect r = kit::allocate(size);
    // The response is keyed by the label text.
    const kit::Response res = kit::cell_response(r, label);
    note(orvelle_ui::ProbeKind::Button, label, r, res.id);
    p.text(r.min, Anchor::TopLeft, label, TextStyle::Body, theme::ACCENT, 12.5f);
    return res.clicked;
}

void start_check(Menus& d, const Services& services) {
    // `checking` is set before the worker starts, so the status reads "Checking…" from this frame
    // and "Check now" is disabled.
    d.checking = true;
    auto [tx, rx] = orvelle_support::channel::unbounded<UpdateInfo>();
    d.check_rx = std::move(rx);
    try {
        // The closure owns copies of the sender, the fetch function and the repaint handle. It
        // sends exactly one UpdateInfo, then asks for a frame so poll_updates picks it up.
        services.spawn("orvelle-update-check", [tx, fetch = services.updates.fetch,
                                                repaint = services.repaint](std::stop_token) {
            (void)tx.send(fetch());
            repaint.request();
        });
    } catch (const std::system_error&) {
        // The dropped sender closes the queue: the poll reports the failure.
    }
}

// Requires `d.update`, which is dereferenced for the worker's copy. The two channels carry the
// final path or error text and the running percentages.
void start_download(Menus& d, const Services& services) {
    auto [tx, rx] = orvelle_support::channel::unbounded<std::expected<fs::path, std::string>>();
    auto [ptx, prx] = orvelle_support::channel::unbounded<float>();
    d.download_rx = std::move(rx);
    d.progress_rx = std::move(prx);
    // The flag and progress are set here, so the offer button reads "Downloading 0%" before the
    // worker sends anything.
    d.downloading = true;
    d.progress = 0;
    // As in start_check, a failed spawn drops the senders. The result queue then closes and
    // poll_updates reports the download as stopped.
    try {
        services.spawn("orvelle-update-download",
                       [tx, ptx, info = *d.update, download = services.updates.download,
                        repaint = services.repaint](std::stop_token) {
                           // Each percent reported by the download is queued and followed by a
                           // repaint request. The result is sent only after download returns.
                           auto saved = download(info, [&](float percent) {
                               (void)ptx.send(percent);
                               repaint.request();
                           });
                           (void)tx.send(std::move(saved));
                           repaint.request();
                       });
    } catch (const std::system_error&) {
    }
}

void download_failed(Menus& d, const Services& services, std::string_view why) {
    // This note replaces the offer card's usual explanation until another outcome overwrites it.
    d.download_note = fmt::format(
        "The download did not finish ({}). You can get it from the website instead.", why);
    // The release page comes from the manifest: opened only when it is on
    // the update site.
    if (d.update && !d.update->page_url.empty() && services.updates.on_site &&
        services.updates.on_site(d.update->page_url) && services.opener)
        (void)services.opener->open_url(d.update->page_url);
}

// Items of the two cards that ask for something after the window.
struct Asks {
    // Collected while the dialog is laid out and acted on only after the layout is done, in
    // about's final steps.
    bool check = false, later = false, download = false, close = false;
};

void offer_card(const Menus& d, Painter& p, Asks& asks) {
    // Dereferenced unchecked: about calls this only when an update is known and newer.
    const UpdateInfo& u = *d.update;
    card(p, offer_border, offer_fill, [&] {
        line(p, fmt::format("Orvelle {} is available (you have {})", u.latest, u.current), 13,
             theme::TEXT);
        for (const std::string& n : u.notes)
            para(p, fmt::format("\u2022  {}", n));
        kit::space(4);
        line(p,
             d.download_note ? std::string_view(*d.download_note)
                             : "Download saves the new version to your Downloads folder and "
                               "shows it there. Orvelle never installs anything by itself.",
             13, theme::MUTED);
        kit::space(6);
        kit::Row row(32);
        // Label choice, for example: while downloading at 42.6 the label is "Downloading 43%".
        // After a success note, which starts with "Saved", it is "Downloaded". After a failure
        // note it is "Download" again, so the user can retry.
        const std::string main =
            d.downloading
                ? fmt::format("Downloading {}%", static_cast<int>(std::lround(d.progress)))
            : d.download_note && d.download_note->starts_with("Saved") ? "Downloaded"
                                                                       : "Download";
        // A click during a download is ignored.
        if (kit::primary(p, std::nullopt, main).clicked && !d.downloading)
            asks.download = true;
        if (small_btn(p, "Later", true))
            asks.later = true;
    });
}

void status_card(const Menus& d, const Services& services, Painter& p, Asks& asks) {
    card(p, theme::LINE_FAINT, theme::PANEL, [&] {
        // Without configured checks, the card holds only this line: no button, no status and no
        // switch.
        if (!services.updates.configured) {
            line(p, "Update checks are not configured in this build.", 13, theme::MUTED);
            return;
        }
        const auto [status, error] = update_status(d);
        // The status text is drawn beside the button row from the row's start, vertically centred
        // in its 32 points. For example, a 16-point text sits 8 points down. The cursor then
        // returns to below the row.
        const ImVec2 start = ImGui::GetCursorScreenPos();
        const float w = kit::available_width();
        {
            kit::Row row(32, true);
            asks.check = small_btn(p, "Check now", !d.checking);
        }
        const ImVec2 after = ImGui::GetCursorScreenPos();
        // Keeps room for the button, but never less than 120. For example, a width of 460 gives
        // 350.
        const float text_w = std::max(w - 110, 120.0f);
        const float th = p.text_size(status, TextStyle::Body, text_w, 13).y;
        p.text_wrapped({start.x, start.y + std::max(0.0f, (32 - th) / 2)}, text_w, status,
                       TextStyle::Body, error ? error_text : theme::LABEL, 13);
        note(orvelle_ui::ProbeKind::Label, status, {start, {start.x + text_w, start.y + th}}, 0);
        ImGui::SetCursorScreenPos(after);
        // Without a preferences store there is no switch to show.
        if (!services.prefs)
            return;
        kit::space(8);
        const ImVec2 row_start = ImGui::GetCursorScreenPos();
        // The texts stop 56 short of the right edge; the switch is placed 36 in from that edge, 4
        // below the row's top.
        const float left = std::max(w - 56, 120.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
        line(p, "Check for updates when Orvelle starts", 13, theme::LABEL, left);
        line(p, "Off means Orvelle never contacts the update server unless you press Check now.",
             12, theme::MUTED, left);
        ImGui::PopStyleVar();
        const ImVec2 end = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos({row_start.x + w - 36, row_start.y + 4});
        // The switch shows the store's value of this frame.
        bool on = services.prefs->get().update_check.value_or(true);
        if (export_ui::toggle(p, on))
            services.prefs->update([on](prefs::Prefs& pr) { pr.update_check = on; });
        // Returns the cursor to below the two texts, whatever the switch allocated.
        ImGui::SetCursorScreenPos(end);
    });
}

void privacy_card(const Services& services, Painter& p) {
    // This spacing covers the whole card and is popped after it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 8});
    card(p, theme::LINE_FAINT, theme::PANEL, [&] {
        line(p,
             "Orvelle works on your computer. Your recordings, screen, camera, microphone, cursor "
             "data and captions are never uploaded. There are no accounts, no analytics and no "
             "telemetry.",
             13, theme::LABEL);
        // The sentence count follows two facts: configured update checks and a non-empty model
        // host. Neither gives the no-network line, one gives "One thing", both give "Two things".
        const bool updates = services.updates.configured;
        const bool models = !services.links.model_host.empty();
        if (!updates && !models) {
            para(p, "This build does not use the network.");
        } else {
            para(p, updates && models ? "Two things use the network, and only these:"
                                      : "One thing uses the network, and only this:");
            if (updates)
                para(p, fmt::format(
                            "\u2022  Update check. At startup (you can turn it off above) Orvelle "
                            "requests one small file from {} to see whether a newer version "
                            "exists. The request contains the app version and nothing else "
                            "about you; like any web server, the site sees the IP address of a "
                            "request. If you press Download, Orvelle fetches the installer from "
                            "the same site and saves it to your Downloads folder.",
                            services.updates.host));
            if (models)
                para(p, fmt::format("\u2022  Caption models. Only if you ask to generate "
                                    "captions, a speech model file is downloaded once from {}. "
                                    "Your audio is never sent anywhere; recognition runs on your "
                                    "computer.",
                                    services.links.model_host));
        }

        const AboutLinks& l = services.links;
        struct Link {
            std::string label, target;
        };
        std::vector<Link> links;
        // A website gives three pages under it. Without one, a local notices path is the only
        // notices link. A source link is added in either case, labelled "Source code" when no
        // label is set.
        if (!l.website.empty()) {
            links.push_back({"Privacy policy", l.website + "/privacy"});
            links.push_back({"What is stored and where", l.website + "/docs/privacy-and-data"});
            links.push_back({"Third-party notices", l.website + "/third-party-notices"});
        } else if (!l.notices.empty()) {
            links.push_back({"Third-party notices", l.notices.string()});
        }
        if (!l.source.empty())
            links.push_back({l.source_label.empty() ? "Source code" : l.source_label, l.source});
        // With no links at all, the row is not created.
        if (links.empty())
            return;
        kit::Row row(18);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {14, 8});
        // Clicks do nothing when no opener is available.
        for (const Link& k : links)
            if (link(p, k.label) && services.opener)
                (void)services.opener->open_url(k.target);
        ImGui::PopStyleVar();
    });
    ImGui::PopStyleVar();
}

}  // namespace

// Updates count as configured only when the primary site is non-empty.
UpdateService built_in_updates(std::shared_ptr<desktop::Opener> opener, prefs::PrefsStore* store,
                               const paths::Environment& env) {
    const updates::Sites& sites = updates::built_in_sites();
    UpdateService s;
    s.configured = !sites.primary.empty();
    std::string_view host = sites.primary;
    if (host.starts_with("https://"))
        host.remove_prefix(8);
    s.host = std::string(host.substr(0, host.find('/')));
    s.fetch = [] { return updates::fetch(); };
    // The Downloads folder is looked up once, when the service is built. Each error string
    // returned here becomes the reason in download_failed's note.
    s.download =
        [opener, downloads = paths::downloads_dir(env)](
            const UpdateInfo& info,
            const std::function<void(float)>& progress) -> std::expected<fs::path, std::string> {
        if (!downloads)
            return std::unexpected("there is no Downloads folder");
        if (!opener)
            return std::unexpected("there is no file manager");
        return updates::download(info, *downloads, progress, *opener);
    };
    s.remember = [](const UpdateInfo& info) { updates::remember(info); };
    // Without a store there is no `dismiss`, so "Later" only hides the offer in this dialog's
    // state.
    if (store)
        s.dismiss = [store](std::string_view version) { updates::dismiss(*store, version); };
    // The built-in sites are read again on each call.
    s.on_site = [](std::string_view link) {
        return updates::on_site(link, updates::built_in_sites());
    };
    return s;
}

std::pair<std::string, bool> update_status(const Menus& d) {
    // Checking is tested first, so a new check shows "Checking…" even while an older answer is
    // still kept.
    if (d.checking)
        return {"Checking\u2026", false};
    if (!d.update)
        return {"Not checked yet.", false};
    if (d.update->error)
        return {"Could not check for updates. You are offline or the server is unreachable.", true};
    if (d.update->is_newer)
        return {fmt::format("Version {} is available.", d.update->latest), false};
    return {fmt::format("You have the latest version ({}).", d.update->current), false};
}

void poll_updates(Menus& d, const Services& services) {
    if (d.check_rx) {
        auto got = d.check_rx->try_recv();
        // A value, or a sender dropped without sending (Closed), ends the check. An empty queue
        // leaves it pending for a later frame.
        if (got || got.error() == RecvError::Closed) {
            UpdateInfo info;
            if (got)
                info = std::move(*got);
            else
                info.error = "the update check stopped unexpectedly";
            // Only newer versions are passed to `remember`.
            if (info.is_newer && services.updates.remember)
                services.updates.remember(info);
            d.update = std::move(info);
            d.checking = false;
            d.check_rx.reset();
        }
    }
    // Drains every queued percent, so the latest one wins within a frame.
    if (d.progress_rx)
        while (auto percent = d.progress_rx->try_recv()) {
            d.downloading = true;
            d.progress = *percent;
        }
    if (d.download_rx) {
        auto got = d.download_rx->try_recv();
        // A closed queue with no result counts as a failure. An error result passes its text as
        // the reason. Success writes the "Saved…" note that offer_card keys its button on.
        if (got || got.error() == RecvError::Closed) {
            if (!got)
                download_failed(d, services, "the download stopped unexpectedly");
            else if (!*got)
                download_failed(d, services, got->error());
            else
                d.download_note = fmt::format(
                    "Saved to {} and shown in its folder. Install it as you installed Orvelle, "
                    "then start it again.",
                    (*got)->string());
            d.downloading = false;
            // Both receivers are dropped, so later polls skip the download until a new one starts.
            d.download_rx.reset();
            d.progress_rx.reset();
        }
    }
}

void about(Menus& d, const Services& services, ImVec2 size, Painter& p) {
    // The check starts once while `check_started` is false, and only when checks are configured.
    if (!d.check_started) {
        d.check_started = true;
        if (services.updates.configured)
            start_check(d, services);
    }
    // Polling before the layout lets this frame show any result that has just arrived.
    poll_updates(d, services);

    Asks asks;
    // Whatever the veil reports counts as a request to close.
    asks.close =
        detail::veil("about-dim", size, about_dim, p, "About Orvelle", 12, theme::window_shadow);
    detail::box("About Orvelle", size,
                {520, {30, 26}, theme::BG_DEEP, theme::LINE, 12, {8, 16}, true}, p, [&] {
                    const ImVec2 top = ImGui::GetCursorScreenPos();
                    const float w = kit::available_width();
                    p.text(top, Anchor::TopLeft, "Orvelle", TextStyle::Heading, theme::TEXT, 22);
                    p.text({top.x, top.y + 28}, Anchor::TopLeft,
                           fmt::format("Version {}", updates::current_version), TextStyle::Body,
                           theme::MUTED, 12);
                    // The close button goes to the top-right corner. The cursor then returns so a
                    // 44-point header is allocated under the title and version.
                    ImGui::SetCursorScreenPos({top.x + w - 32, top.y});
                    if (kit::icon_btn_sized(p, "close", "Close", true, 32, 18).clicked)
                        asks.close = true;
                    ImGui::SetCursorScreenPos(top);
                    kit::allocate({w, 44});

                    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 6});
                    h2(p, "Updates");
                    if (d.update && d.update->is_newer)
                        offer_card(d, p, asks);
                    status_card(d, services, p, asks);
                    ImGui::PopStyleVar();
                    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 6});
                    h2(p, "Privacy");
                    privacy_card(services, p);
                    ImGui::PopStyleVar();
                });

    // Requests are applied after the box is drawn. A check starts only when none is running and
    // checks are configured.
    if (asks.check && !d.checking && services.updates.configured)
        start_check(d, services);
    // "Later" records the dismissed version when possible and clears `is_newer`. The offer card
    // then hides and the status reads "You have the latest version" with the current version.
    if (asks.later && d.update) {
        if (services.updates.dismiss)
            services.updates.dismiss(d.update->latest);
        d.update->is_newer = false;
    }
    if (asks.download && d.update && !d.downloading && services.updates.download)
        start_download(d, services);
    // Keeps frames coming while a worker is pending; the delay is poll_delay.
    if (d.checking || d.download_rx)
        services.repaint.request_after(poll_delay);
    // Escape closes the dialog as well, whatever has focus.
    if (asks.close || detail::escape_pressed())
        d.about_open = false;
}

void h2(Painter& p, std::string_view title) {
    const Rect r = kit::allocate({kit::available_width(), 14});
    std::string upper(title);
    // Only ASCII a–z are raised; other bytes, including multi-byte UTF-8, pass unchanged.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    kit::spaced_text(p, upper, theme::MUTED, r.min.x, r.min.y, 10.5f, 1.26f);
    // Tops the gap up to 8 points. For example, an ItemSpacing.y of 6 adds 2, and spacing of 8 or
    // more adds nothing.
    kit::space(std::max(0.0f, 8 - ImGui::GetStyle().ItemSpacing.y));
}

void para(Painter& p, std::string_view text) {
    line(p, text, 13, theme::LABEL);
}

bool small_btn(Painter& p, std::string_view label, bool enabled) {
    const ImVec2 ts = p.text_size(label, TextStyle::Body, 0, 13);
    // The button is the label width plus 26 wide and 32 high; its id comes from the label.
    const Rect r = kit::allocate({ts.x + 26, 32});
    const ImGuiID id = ImGui::GetID(std::string(label).c_str());
    kit::Response res;
    // A disabled button gets no response, so it is never hovered or clicked, and the probe records
    // it as "disabled".
    if (enabled)
        res = kit::cell_response(r, id);
    note(orvelle_ui::ProbeKind::Button, label, r, id, enabled ? "" : "disabled");
    p.rect_filled(r, enabled && res.hovered ? small_hover : small_fill, 7.0f);
    p.rect_stroke(r, 7, {1, theme::LINE});
    p.text(r.center(), Anchor::Center, label, TextStyle::Body, enabled ? small_text : small_dim,
           13);
    return enabled && res.clicked;
}

void card(Painter& p, Color32 border, Color32 fill, const std::function<void()>& contents) {
    // The contents are inset 16 on each side and 14 at the top and bottom. The card spans the full
    // available width.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float w = kit::available_width();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The contents take the card's inner width: the window's work area is
    // narrowed to it while they are laid out.
    const float work = window->WorkRect.Max.x, content = window->ContentRegionRect.Max.x;
    // With the 16-point indent, the contents get a width of w − 32.
    window->WorkRect.Max.x = window->ContentRegionRect.Max.x = start.x + w - 16;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The frame goes beneath the contents, drawn once their height is known.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    ImGui::Indent(16);
    ImGui::SetCursorScreenPos({start.x + 16, start.y + 14});
    ImGui::BeginGroup();
    contents();
    ImGui::EndGroup();
    ImGui::Unindent(16);
    // The window's own widths are restored before anything after the card is laid out.
    window->WorkRect.Max.x = work;
    window->ContentRegionRect.Max.x = content;
    // Empty contents still give a card 28 points tall.
    const float bottom = std::max(ImGui::GetItemRectMax().y, start.y + 14) + 14;
    list->ChannelsSetCurrent(0);
    const Rect frame{start, {start.x + w, bottom}};
    p.rect_filled(frame, fill, 10.0f);
    p.rect_stroke(frame, 10, {1, border});
    list->ChannelsMerge();
    // The whole card is allocated from its start, so the next item follows below it.
    ImGui::SetCursorScreenPos(start);
    kit::allocate({w, bottom - start.y});
}

}  // namespace orvelle::editor::dialogs
