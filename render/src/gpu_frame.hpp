#pragma once
// What the frame program gets beyond the scene's uniform slots: the values
// that depend only on the frame, worked out once on the CPU into the slots
// the scene leaves free (trigonometry of the frame's time, the pointer's
// place and turn, the background's mapping), and the split of a frame into
// draws, each with the program variant that holds only the features its
// pixels show.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_render/gpu_uniforms.hpp"

namespace orvelle_render::gpu {

// Adds the frame values to a block whose scene slots are already filled:
// the eased transition progress, the pointer's position in pixels and its
// rotation and scale, the blob radii, and the gradient direction, the
// picture's cover mapping or the wallpaper blob centres (by background kind).
// Leaves every scene slot as it is.
void add_frame_values(MainBlock& block);

// One draw of the frame program: the feature switches to compile it with
// (lines "#define ORV_... n" for the line after #version; the compositor
// keeps one program per distinct text) and the rectangle of target pixels
// it covers (x, y from the top-left, y down; the target's row 0 is its top
// row, so this is also GL's scissor box).
struct FrameDraw {
    std::string defines;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool background = true;  // the draw shows the background somewhere
};

// A box of target pixels: columns x0 .. x1 - 1, rows y0 .. y1 - 1 (from the
// top-left, y down).
struct FrameBox {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const FrameBox&) const = default;
};

// The pixels the screen may cover (its rectangle grown by a pixel, in the
// output): every pixel whose draw shows the recording lies in it. Nothing
// when the screen does not show.
std::optional<FrameBox> screen_box(const MainBlock& block);

// The draws that make up one frame, from a block filled by the scene and
// `add_frame_values`, in order; later ones overwrite what earlier ones drew
// where they overlap. Pixels outside the screen's bounding box get a program
// without the recording; pixels well inside the screen one without
// background, shadow and under layer; the ring between them everything the
// frame uses; and each blur or pixelate region is drawn again with its
// effects. Together they cover the whole target.
// `background_source`: the background is drawn for this frame (see
// `background_source_size`) and bound as bg_source; `background_rows`: so
// are its row sums, bound as bg_rows (see `background_row_defines`).
// `static_cache`: the static layer of the pixels these draws show it in is
// in "compose-static" (bound as static_cache), drawn by the frame program
// with `static_pass_defines` over the draws whose `background` is set.
// `recording`: where the draws that show the screen take the recording from
// (see `recording_key`): sampled; sampled by the program that also writes it
// to a second colour attachment (kept where one is bound); read from the kept
// one.
enum class RecordingSource { sampled = 0, kept = 1, cache = 2 };
std::vector<FrameDraw> frame_draws(const MainBlock& block, bool background_source,
                                   bool background_rows = false, bool static_cache = false,
                                   RecordingSource recording = RecordingSource::sampled);

// The taps a side (1 to 4) of the box filter the frame's recording is
// sampled with: the source pixels an output pixel covers, rounded up.
int box_taps(const MainBlock& block);

// The recording a frame shows at each pixel of the screen (the pictures
// through the view mapping, with the box filter and the dissolve, before the
// regions and everything drawn over it) depends only on the pictures and on
// these values of the block. The compositor keeps it in "compose-recording"
// while the key and the pictures stay the same: a frame that sampled it
// writes it there, a later frame reads one texel a pixel instead of the
// filter's taps. Nothing when the screen does not show.
std::optional<MainBlock> recording_key(const MainBlock& block);

// What sits behind the screen (background, its dither, the drop shadow and
// the under layer) does not change from frame to frame in most scenes. The
// compositor keeps it in "compose-static" while the block's `behind_screen`
// stays the same (and the under layer and background picture are not
// written again): the block without the values only the recording and what
// is drawn over it read (the time stays in it for a background drawn once per
// frame, which may move with it). Two frames whose blocks give the same one
// show the same pixels wherever the screen does not reach (their layers and
// pictures aside).
MainBlock behind_screen(const MainBlock& block);

// The switches of the pass that draws the static layer into that texture.
std::string static_pass_defines(const MainBlock& block);

// Whether the frame's cut transition is the blur dip, which the compositor
// draws in two passes: its row sums ("#define ORV_DIP_PASS 1" with the
// frame's post switches) into a texture of the output size bound as
// dip_rows, then the transition itself with "#define ORV_DIP_ROWS 1".
bool blur_dip(const MainBlock& block);

// The feature switches of the cut-transition program for this frame.
std::string post_defines(const MainBlock& block, bool background_source,
                         bool background_rows = false);

// The size of the background drawn once per frame ("compose-background":
// the output grown by the margin in slot 24.z on every side) for a frame
// whose background is blurred or a wallpaper with a motion; nothing
// otherwise.
std::optional<std::array<std::uint32_t, 2>> background_source_size(const MainBlock& block);

// The feature switches of the program that draws that background.
std::string background_defines(const MainBlock& block);

// For a frame whose background is blurred: the switches of the background
// stage's row pass, which draws the mean of the blur's 5 taps along each row
// of that background (bound as bg_source) into a texture of its size, for
// the frame and transition stages to take 5 taps of instead of 25.
std::optional<std::string> background_row_defines(const MainBlock& block);

// Places the blocks of the frame's pixelate regions in "compose-blocks", a
// texture of one texel per block that a pass of the frame program
// ("#define ORV_BLOCKS_PASS 1") fills with each block's colour, so the frame
// fetches a block's colour once per pixel instead of taking its up to 4 x 4
// taps of the recording in every pixel of the block. A region gets a band
// of rows there (its first row + 1 in `block_row`, which frame_draws then
// reads) when its blocks are at least 2 pixels and the pass costs fewer
// taps than its visible pixels would; the others keep the per-pixel form.
// Returns the texture's columns and rows, nothing when no region gets a
// band. The value stored for a block is the per-pixel form's value at that
// block, rounded to 10 bits.
std::optional<std::array<std::uint32_t, 2>> place_pixelate_blocks(MainBlock& block,
                                                                  std::uint32_t max_size);

// Blur regions in two passes. A blur region shows at p the mean of 49
// recording samples on a 7 x 7 grid around p. The view mapping is affine and
// the pictures are filtered bilinearly on their own grids, so that mean is
// the mean over the grid's 7 rows of the linear interpolation between a
// plane's source rows of the mean over its 7 columns along each source row.
// "compose-blur" (four 16-bit floats a texel) holds the latter: for each
// blur region that gets a band, one texel per pixel column of the region's
// box and per source row l its samples can reach, of the luma and the chroma
// plane of the screen picture and, while the other clip dissolves in, of
// its picture, with the means on rows l and l + 1 (and, in a luma texel,
// whether one of those samples may be clamped by the colour conversion). The
// frame program's row pass ("#define ORV_BLUR_PASS k", k = 1 luma, 2 chroma
// of the screen picture, 3, 4 of the other clip's) fills them, one draw per
// plane of each region; the frame's draws then read one texel a plane per
// sample row and convert once, instead of taking 49 samples (a pixel whose
// samples may be clamped takes them, as the conversion clamps each sample).
struct BlurBands {
    std::uint32_t columns = 0, rows = 0;  // of "compose-blur"
    // "compose-blur-bands", four floats a texel, 3 texels a region (row e):
    // the band row of each plane's source row 0; the band's first row of
    // each plane (1e9 for a plane without rows); the box's first column.
    static constexpr std::size_t texels = 3;
    std::array<float, texels * 4 * 8> params{};
    // The row pass's draws: plane k (1..4) into rows y .. y + h - 1,
    // columns 0 .. w - 1.
    struct Draw {
        int plane;
        std::int32_t y, h, w;
    };
    std::vector<Draw> draws;
};

// Places the frame's blur regions in "compose-blur" (`block_row` 1 for each
// region that gets a band, which frame_draws then reads) when the row pass
// and the 7 fetches a plane cost fewer texture fetches than the region's
// visible pixels would take with 49 samples each; the others keep the
// per-pixel form. `plane_rows`: the rows of the planes the frame program
// reads (screen picture luma and chroma, the other clip's luma and chroma).
// Nothing when no region gets a band.
std::optional<BlurBands> place_blur_bands(MainBlock& block,
                                          const std::array<std::uint32_t, 4>& plane_rows,
                                          std::uint32_t max_size);

// How many bokeh discs or dust motes (instances of motes.vert) are then
// blended over it: 16, 70 or 0.
std::int32_t motes(const MainBlock& block);

}  // namespace orvelle_render::gpu
