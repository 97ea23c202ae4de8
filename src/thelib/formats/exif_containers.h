#pragma once
// Finding the EXIF block (a TIFF structure) inside the containers that carry
// one: JPEG APP1 segments, PNG eXIf chunks, WebP EXIF chunks and HEIF items.
#include "thelib/formats/exif.h"

#include <memory>
#include <string_view>

namespace dalvern::thelib::exif::containers {

// The TIFF structure inside each container. Throws dalvern::Error, for instance
// "No Exif data found in JPEG".
std::shared_ptr<const Source> find_in_jpeg(const std::shared_ptr<const Source>& src);
std::shared_ptr<const Source> find_in_png(const std::shared_ptr<const Source>& src);
std::shared_ptr<const Source> find_in_webp(const std::shared_ptr<const Source>& src);
std::shared_ptr<const Source> find_in_heif(const std::shared_ptr<const Source>& src);

// Whether an ftyp brand names a HEIF file.
bool is_heif_brand(std::string_view brand);

}  // namespace dalvern::thelib::exif::containers
