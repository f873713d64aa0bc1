/* keymap.h -- is a key held right now, whichever window has the focus.
 * Key numbers 0..127 are Callisk's own (60 is Control); see keymap.cpp. */
#ifndef CALLISK_UI_KEYMAP_H
#define CALLISK_UI_KEYMAP_H

/* 1 while key number k is held, else 0; numbers outside 0..127 never are.
 * Any thread. */
int GetAsyncKeyState(int k);

/* The name of key number k's keysym ("Control_L", "a", "F1"), which is how
 * desktops name a shortcut's key: 0, or -1 (out empty) for a number that
 * names no key. Any thread. */
int CkKeyTriggerName(int k, char *out, unsigned size);

/* Tests: replace the key query (null restores the real one). */
void ckKeymapOverride(int (*query)(int k));

#endif
