// keysplit: splits the *.TXT record files of TXT_DIR by their first field.

#include "split_run.h"

int main() { return runSplit(); }
