// framelens: the command-line host of the framelens library.
#include "run/app.h"

int main(int argc, char** argv) {
  return framelens::app::run(argc, argv);
}
