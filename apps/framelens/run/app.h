// The whole program: reads the command line, sets the library and the models up, runs one
// thread per camera and reports. Returns the exit code.
#ifndef FRAMELENS_APP_APP_H
#define FRAMELENS_APP_APP_H

namespace framelens::app {

int run(int argc, const char* const* argv);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_APP_H
