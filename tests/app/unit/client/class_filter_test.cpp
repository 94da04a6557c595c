// --classes: names and ids, and the nearest names of a name that is no class.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/class_filter.h"

namespace framelens::app {
namespace {

// Checks how a list of class names and ids becomes a set of ids, and how that set is used.
// parse_class_list gives either classes or a problem text, which suggests near names for a
// misspelt one; the other functions filter by the set and write it out as names.
TEST(ClassFilter, ListsTable) {
  struct Case {
    std::vector<std::string> items;
    ClassSet classes;
    std::string problem_part;  // empty: accepted
  };
  // Letter case and outer spaces do not matter, but the space inside "traffic light" does. Naming
  // a class twice, as person and as 0, gives it once. The ids end at 79, so 80 is refused, and a
  // list of blanks counts as empty.
  const Case cases[] = {
      {{"person"}, {0}, ""},
      {{"person", "car"}, {0, 2}, ""},
      {{"Person", " traffic light "}, {0, 9}, ""},
      {{"0", "2", "79"}, {0, 2, 79}, ""},
      {{"person", "0"}, {0}, ""},
      {{"persn"}, {}, "the nearest names are \"person\""},
      {{"traffic lights"}, {}, "\"traffic light\""},
      {{"80"}, {}, "ids are 0 to 79"},
      {{"-1"}, {}, "no COCO class"},
      {{}, {}, "names no class"},
      {{" "}, {}, "names no class"},
  };
  for (const Case& c : cases) {
    const ClassListResult result = parse_class_list(c.items);
    // Calling front on an empty vector is undefined, so the row without items gets a label of its
    // own.
    const std::string label = c.items.empty() ? std::string("(none)") : c.items.front();
    if (c.problem_part.empty()) {
      EXPECT_FALSE(result.problem) << label << ": " << result.problem.value_or("");
      EXPECT_EQ(result.classes, c.classes) << label;
    } else {
      // An ASSERT, because the next line dereferences the problem. A failure here ends the whole
      // table, not just this row.
      ASSERT_TRUE(result.problem) << label;
      EXPECT_NE(result.problem->find(c.problem_part), std::string::npos) << *result.problem;
    }
  }
}

TEST(ClassFilter, KeepsAndNames) {
  EXPECT_TRUE(keeps_class({}, 30));  // no filter keeps everything
  EXPECT_TRUE(keeps_class({0, 2}, 2));
  EXPECT_FALSE(keeps_class({0, 2}, 30));
  // The names come out in the order of the ids, not in the order given: 0 is person and 2 is car.
  EXPECT_EQ(class_names_text({2, 0}), "person, car");
  // An exact match has to come first, and exactly as many names as asked for come back.
  const std::vector<std::string> near = nearest_class_names("cat", 3);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0], "cat");
}

}  // namespace
}  // namespace framelens::app
