#pragma once
// Pictures chosen by the user, stored inline in the project as PNG data URLs.

#include <cstdint>
#include <functional>
#include <string>

namespace orvelle_editor {
class EditorState;
}

namespace orvelle_editor::imgdata {

// What continues once a picture was chosen and converted: the data URL
// ("data:image/png;base64,...").
using PictureThen = std::function<void(EditorState&, std::string data_url)>;

// Asks for a picture; it is decoded, scaled down to `max_width` and encoded
// off the GUI thread, and `then` runs with its data URL in the frame the
// result arrives. Cancelling runs nothing; a failure sets the editor's error
// message ("Could not open that image: ...").
void pick_image_data_url(EditorState& editor, std::uint32_t max_width, PictureThen then);

}  // namespace orvelle_editor::imgdata
