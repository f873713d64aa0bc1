/* sound_effects.h -- the four built-in sounds: 0 ring, 1 call, 2 connected,
 * 3 disconnected; 16-bit little-endian mono at 8000 Hz. */
#ifndef CALLISK_AUDIO_SOUND_EFFECTS_H
#define CALLISK_AUDIO_SOUND_EFFECTS_H

#include <stdint.h>

enum { CK_SOUND_RING = 0, CK_SOUND_CALL = 1, CK_SOUND_CONNECTED = 2, CK_SOUND_DISCONNECTED = 3 };

extern uint8_t *gSoundEffectTable[4];
extern int gSoundEffectTableLen[4]; /* [bytes] 11478, 11478, 11134, 10712 */
extern int gSoundEffectTableBigEndian[4];

int CKPlaySound(int index); /* always 0 */
int Ring(void);

#endif
