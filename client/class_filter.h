// --classes: which object classes a camera keeps, given as COCO names or class ids. Objects of
// the other classes are dropped before results, tracks, drawings, counts and events.
#ifndef FRAMELENS_CLIENT_CLASS_FILTER_H
#define FRAMELENS_CLIENT_CLASS_FILTER_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace framelens::app {

// Class ids; empty keeps every class.
using ClassSet = std::set<std::uint32_t>;

bool keeps_class(const ClassSet& classes, std::uint32_t class_id);

struct ClassListResult {
  ClassSet classes;
  std::optional<std::string> problem;  // what is wrong, naming the nearest names of a typo
};

// Items are COCO names as the detector spells them ("person", "traffic light"; case is
// ignored) or ids 0 to 79. An empty list is refused: a filter that keeps nothing is a mistake.
ClassListResult parse_class_list(const std::vector<std::string>& items);

// The COCO names nearest to a word by edit distance, nearest first (at most `count`).
std::vector<std::string> nearest_class_names(const std::string& word, std::size_t count = 3);

// The names of the classes, in id order, for messages.
std::string class_names_text(const ClassSet& classes);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_CLASS_FILTER_H
