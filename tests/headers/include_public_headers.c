/* SPDX-License-Identifier: MIT */
/* Compiled as C99 and as C++17 with every warning an error: the public headers must stay clean
 * for applications and port drivers in both languages. */
#include <zumf32.h>
#include <zumf32_driver.h>

int main(void)
{
    static uint8_t state[ZUMF_STATE_BUFFER_SIZE];
    int16_t (QXAPI *search)(int32_t, uint8_t *) = QXFirst;
    const char *name = zumf_result_name(ZUMF_FS_NOT_FOUND, ZUMF_LAYER_FILE);
    (void)state;
    (void)search;
    return name[0] == 'Z' ? 0 : 1;
}
