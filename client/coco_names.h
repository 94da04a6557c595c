// The 80 COCO class names in the darknet numbering, which is what the object detector reports.
#ifndef FRAMELENS_CLIENT_COCO_NAMES_H
#define FRAMELENS_CLIENT_COCO_NAMES_H

#include <cstdint>
#include <string>

namespace framelens::app {

inline constexpr std::uint32_t kCocoClassCount = 80;

// The class's name, or "class N" for a number outside the 80 classes.
std::string coco_class_name(std::uint32_t class_id);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_COCO_NAMES_H
