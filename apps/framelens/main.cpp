// framelens: the command-line host of the framelens library.
#include "run/app.h"

#if defined(__linux__)
namespace {

// The program's preinit functions run before the initialisers of every shared library it links
// (OpenCV's and its codecs' take about a tenth of a second), so a Ctrl-C during start-up already
// finds the handlers and ends the program with its documented exit code.
void catch_interrupts_at_start(int, char**, char**) {
  framelens::app::catch_interrupts();
}
__attribute__((section(".preinit_array"),
               used)) void (*const catch_at_start)(int, char**, char**) = catch_interrupts_at_start;

}  // namespace
#endif

int main(int argc, char** argv) {
  framelens::app::catch_interrupts();
  return framelens::app::run(argc, argv);
}
