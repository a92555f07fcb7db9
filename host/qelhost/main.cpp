// qelhost: the host a person runs.
#include "host/qelhost/commands.h"

int main(int argc, char** argv) { return qelhost::runProgram(argc, argv); }
