/* SPDX-License-Identifier: MIT */
/* Child process for the driver loader tests: for each port type given, prints
 * "TYPE RESULT TEXT" from QXGetTypeVersion, loading the type's driver in a fresh process. */
#include <stdio.h>
#include <stdlib.h>

#include "zumf32.h"

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        char text[256] = "";
        const int16_t type = (int16_t)atoi(argv[i]);
        const int16_t result = QXGetTypeVersion(type, text);
        printf("%d %d %s\n", (int)type, (int)result, text);
    }
    return 0;
}
