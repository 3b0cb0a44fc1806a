/* Board services of libkelpapi: the stored SIM PIN and the monitor task. */
#ifndef KELPAPI_H
#define KELPAPI_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KELP_PIN_INFO_SIZE = 69,
    KELP_PIN_OFFSET = 24, /* stored PIN, text */
    KELP_PIN_SIZE = 12,
    KELP_PIN_BOARD_OFFSET = 36, /* board number the PIN belongs to, text */
    KELP_PIN_BOARD_SIZE = 33,
};

/* Fills the 69-byte record from the board's store (zeros when none). 0 or -1. */
int BSP_KELP_GetPinInfo(unsigned char *record);
/* Stores the 69-byte record. 0 or -1. */
int BSP_KELP_SetPinInfo(const unsigned char *record);
int BSP_SYS_WakeupMonitorTask(void);

#ifdef __cplusplus
}
#endif

#endif
