/* keymap.h -- is a key held right now, whichever window has the focus.
 * Key numbers 0..127 are Callisk's own (60 is Control); see keymap.cpp. */
#ifndef CALLISK_UI_KEYMAP_H
#define CALLISK_UI_KEYMAP_H

/* 1 while key number k is held, else 0; numbers outside 0..127 never are.
 * Any thread. */
int GetAsyncKeyState(int k);

/* Tests: replace the key query (null restores the real one). */
void ckKeymapOverride(int (*query)(int k));

#endif
