// The program's command line parsed from a list of words, as a shell would pass them.
#ifndef FRAMELENS_TESTS_APP_SUPPORT_COMMAND_LINE_H
#define FRAMELENS_TESTS_APP_SUPPORT_COMMAND_LINE_H

#include <string>
#include <vector>

#include "cli/options.h"

namespace framelens::app::testing {

// The words after the program's name.
ParsedCommandLine parse(std::vector<std::string> args);

// The camera of this id in the options; throws when there is none.
const CameraSpec& camera(const Options& options, int id);

}  // namespace framelens::app::testing

#endif  // FRAMELENS_TESTS_APP_SUPPORT_COMMAND_LINE_H
