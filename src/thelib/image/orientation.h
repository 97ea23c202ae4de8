#pragma once
// EXIF orientation: a camera stores a portrait photo as landscape pixels and
// says in the Orientation tag (IFD0, 0x0112) how to turn them for viewing.
//
//   1 as stored          2 mirrored left-right     3 turned 180
//   4 mirrored top-down  5 transposed (mirrored along the main diagonal)
//   6 turned 90 clockwise  7 transversed (mirrored along the other diagonal)
//   8 turned 90 anticlockwise
//
//   unsigned o = image::read_orientation(fd, image::ImageFormat::Jpeg);
//   img = image::apply_orientation(std::move(img), o);   // upright now
#include "thelib/image.h"

namespace dalvern::thelib::image {

// The Orientation (1 to 8) of the JPEG, TIFF, WebP or PNG (eXIf) file open as
// `fd`, read without moving its offset. 1 for any other format, for a file
// without EXIF or the tag, for a value outside 1 to 8 and for EXIF data that
// cannot be read: such a picture is shown as stored.
unsigned read_orientation(int fd, ImageFormat format);

// The image as a viewer shows it: turned and mirrored as `orientation` says.
// Orientations 5 to 8 swap width and height. Any other value leaves it as it is.
DecodedImage apply_orientation(DecodedImage img, unsigned orientation);

}  // namespace dalvern::thelib::image
