// The whole program: reads the command line, sets the library and the models up, runs one
// thread per camera and reports. Returns the exit code.
#ifndef FRAMELENS_APP_APP_H
#define FRAMELENS_APP_APP_H

namespace framelens::app {

int run(int argc, const char* const* argv);

// Ctrl-C and SIGTERM from here on only ask the program to stop, as run() documents; main
// calls it first, so that a signal at start-up ends the program with its exit code too.
void catch_interrupts();

}  // namespace framelens::app

#endif  // FRAMELENS_APP_APP_H
