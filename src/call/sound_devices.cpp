/* sound_devices.cpp -- the user's choice of microphone and loudspeaker, and
 * what the log says when a device goes away, comes back or is not there.
 *
 *   settings view: chooser click -> buttonCallbackDevice -> next device SDL
 *       lists (then the default again) -> gCaptureDevice / gPlaybackDevice,
 *       ckSoundSetDeviceNames (reopens), the chooser's text
 *   periodic worker: ckSoundPoll -> CKLogSoundEvents -> log lines
 */
#include <stdio.h>
#include <string.h>

#include "audio/audio_device.h"
#include "call/callisk.h"
#include "ui/ckgui.h"
#include "sys/cklog.h"

namespace {

const char kDefaultName[] = "default";

void showChoice(int id, const char *what, const char *name) {
    char text[300];
    snprintf(text, sizeof text, "%s: %s", what, name[0] ? name : kDefaultName);
    ckgui.setButtonText(id, text);
}

} // namespace

void CKShowDeviceChoice(void) {
    showChoice(CK_BTN_MICDEV, "Mic", gCaptureDevice);
    showChoice(CK_BTN_SPKDEV, "Speaker", gPlaybackDevice);
}

void buttonCallbackDevice(int id, void *, const char *) {
    bool capture = id == CK_BTN_MICDEV;
    char *chosen = capture ? gCaptureDevice : gPlaybackDevice;
    /* The one after the chosen device in SDL's list; the default after the
     * last one, and the first one after the default (or a name not listed). */
    int n = ckSoundDeviceCount(capture), at = -1;
    char name[256];
    for (int i = 0; i < n && at < 0; i++)
        if (ckSoundDeviceName(capture, i, name, sizeof name) == 0 && strcmp(name, chosen) == 0)
            at = i;
    name[0] = 0;
    if (at + 1 < n) ckSoundDeviceName(capture, at + 1, name, sizeof name);
    snprintf(chosen, 256, "%s", name);
    ckSoundSetDeviceNames(gCaptureDevice, gPlaybackDevice);
    CKShowDeviceChoice();
}

void CKLogSoundEvents(unsigned events) {
    if (events & CK_SOUND_INPUT_MISSING)
        LogMessage("Mic \"%s\" not found, using the default", gCaptureDevice);
    if (events & CK_SOUND_OUTPUT_MISSING)
        LogMessage("Speaker \"%s\" not found, using the default", gPlaybackDevice);
    if (events & CK_SOUND_INPUT_LOST) LogMessage("Microphone lost, waiting for it");
    if (events & CK_SOUND_OUTPUT_LOST) LogMessage("Speaker lost, waiting for it");
    if (events & CK_SOUND_INPUT_BACK) LogMessage("Microphone back");
    if (events & CK_SOUND_OUTPUT_BACK) LogMessage("Speaker back");
}
