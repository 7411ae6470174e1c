/* SPDX-License-Identifier: MIT */
/* Child process for the debug log tests: prints its process id, and with "search TYPE NUMBER" walks
 * the bus of that port with QXFirst/QXNext and prints the session handle and how many devices it
 * found. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zumf32.h"

int main(int argc, char **argv) {
    printf("pid %d\n", (int)getpid());
    if (argc == 4 && strcmp(argv[1], "search") == 0) {
        static uint8_t state[ZUMF_STATE_BUFFER_SIZE];
        const int16_t type = (int16_t)atoi(argv[2]);
        const int16_t number = (int16_t)atoi(argv[3]);
        const int32_t handle = QXExtendedStartSession(number, type, NULL);
        if (handle <= 0) {
            printf("start failed %d\n", (int)handle);
            return 1;
        }
        printf("handle %X\n", (unsigned)handle);
        int found = 0;
        int16_t result = QXFirst(handle, state);
        while (result > 0) {
            ++found;
            result = QXNext(handle, state);
        }
        printf("found %d\n", found);
        QXEndSession(handle);
    }
    return 0;
}
