/* call_devices_test.cpp -- the microphone and loudspeaker choosers of the
 * settings view: each click takes the next device SDL lists, the default
 * after the last, and a chosen name SDL does not list goes to the first;
 * the choice is shown, applied and saved; what the log says about devices.
 * Sound through SDL's disk driver, which lists one device each way. */
#include <SDL.h>
#include <stdlib.h>

#include "audio/audio_device.h"
#include "audio/wave_audio.h"
#include "call_fixture.h"

namespace {

void noAudio(void *, unsigned) {}

class DevicesTest : public CallFixture {
  protected:
    void SetUp() override {
        CallFixture::SetUp();
        dir = ckTempDir();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILEIN", "/dev/zero", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
        gCaptureDevice[0] = gPlaybackDevice[0] = 0;
        ckSoundSetDeviceNames("", "");
        ASSERT_EQ(waveAudio.init(noAudio, noAudio), 0) << waveAudio.lastError();
        ckSoundPoll(0);
    }
    void TearDown() override {
        waveAudio.done();
        gCaptureDevice[0] = gPlaybackDevice[0] = 0;
        ckSoundSetDeviceNames("", "");
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
        CallFixture::TearDown();
    }
    std::string dir;
};

TEST_F(DevicesTest, EachClickTakesTheNextListedDeviceThenTheDefault) {
    struct {
        int id;
        char *chosen;
        const char *listed, *shownAs;
    } choosers[] = {
        {CK_BTN_MICDEV, gCaptureDevice, "System audio capture device", "Mic"},
        {CK_BTN_SPKDEV, gPlaybackDevice, "System audio output device", "Speaker"},
    };
    for (auto &c : choosers) {
        SCOPED_TRACE(c.shownAs);
        CKShowDeviceChoice();
        EXPECT_EQ(std::string(ckgui.buttons[c.id].text), std::string(c.shownAs) + ": default");
        buttonCallbackDevice(c.id, nullptr, nullptr);
        EXPECT_STREQ(c.chosen, c.listed);
        EXPECT_EQ(std::string(ckgui.buttons[c.id].text), std::string(c.shownAs) + ": " + c.listed);
        buttonCallbackDevice(c.id, nullptr, nullptr);
        EXPECT_STREQ(c.chosen, "") << "after the last one, the default";
        snprintf(c.chosen, 256, "%s", "unplugged headset");
        buttonCallbackDevice(c.id, nullptr, nullptr);
        EXPECT_STREQ(c.chosen, c.listed) << "from a device not listed, the first one";
    }
    /* Applied at once, so nothing is missing; saved with the settings. */
    EXPECT_EQ(ckSoundPoll(0) & (CK_SOUND_INPUT_MISSING | CK_SOUND_OUTPUT_MISSING), 0u);
    char line[4096];
    CKConfigFormatLine(line, sizeof line);
    EXPECT_NE(std::string(line).find(";capturedevice=System audio capture device;"
                                     "playbackdevice=System audio output device\n"),
              std::string::npos)
        << line;
}

TEST_F(DevicesTest, TheLogSaysWhatHappenedToTheDevices) {
    struct {
        unsigned events;
        std::vector<std::string> lines;
    } cases[] = {
        {CK_SOUND_INPUT_MISSING, {"Mic \"Desk mic\" not found, using the default"}},
        {CK_SOUND_OUTPUT_MISSING, {"Speaker \"Headset\" not found, using the default"}},
        {CK_SOUND_INPUT_LOST | CK_SOUND_OUTPUT_LOST,
         {"Microphone lost, waiting for it", "Speaker lost, waiting for it"}},
        {CK_SOUND_INPUT_BACK, {"Microphone back"}},
        {CK_SOUND_OUTPUT_BACK, {"Speaker back"}},
        {0, {}},
    };
    snprintf(gCaptureDevice, 256, "Desk mic");
    snprintf(gPlaybackDevice, 256, "Headset");
    int marker = 0;
    for (auto &c : cases) {
        char m[32];
        snprintf(m, sizeof m, "-- %d --", ++marker);
        LogMessage("%s", m);
        CKLogSoundEvents(c.events);
        std::vector<std::string> after;
        bool seen = false;
        for (auto &l : ckLogLines()) {
            if (seen) after.push_back(l);
            if (l == m) seen = true;
        }
        EXPECT_EQ(after, c.lines) << c.events;
    }
}

} // namespace
