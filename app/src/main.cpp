// The desktop program `app`.
#include "setup.hpp"

int main(int argc, char** argv) { qfh::app::run(argc, argv); }
