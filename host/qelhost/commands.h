// The commands of qelhost, one file each.
#pragma once

namespace qelhost {
// The whole program: the command its first word names, its exit status.
int runProgram(int argc, char** argv);
int cmdModules(int argc, char** argv);
int cmdPublish(int argc, char** argv);
int cmdRetrieve(int argc, char** argv);
int cmdQueue(int argc, char** argv);
}
