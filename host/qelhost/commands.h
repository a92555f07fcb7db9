// The commands of qelhost, one file each.
#pragma once

namespace qelhost {
int cmdModules(int argc, char** argv);
int cmdPublish(int argc, char** argv);
int cmdRetrieve(int argc, char** argv);
int cmdQueue(int argc, char** argv);
}
