/*
 * Checks how a device name and a number become a track id: the name in lower snake case, a colon,
 * then the number in decimal. The same number text, put after "stream-", makes the stream id.
 */
#include "webrtc/track_ids.hpp"

#include <gtest/gtest.h>

using namespace webrtc;

// Runs of spaces, hyphens and underscores collapse to one underscore and vanish at either end,
// while brackets and full stops stay. Words also split at case and digit changes:
// "USBAudio2Device" gives usb, audio, 2, device, the last capital of a run starting the next word.
TEST(TrackIds, SnakeCaseOfDeviceNames) {
  struct Case {
    std::string name, id;
  } cases[] = {
      {"Microphone (USB Audio Device)", "microphone_(usb_audio_device):000042"},
      {"Headset Microphone (2- USB Audio)", "headset_microphone_(2_usb_audio):000042"},
      {"Stereo Mix", "stereo_mix:000042"},
      {"Mic2", "mic_2:000042"},
      {"USB2.0 Mic", "usb_2.0_mic:000042"},
      {"USBAudio2Device", "usb_audio_2_device:000042"},
      {"StudioMic Pro", "studio_mic_pro:000042"},
      {"My_Mic--Left", "my_mic_left:000042"},
      {"Oru Computer Audio", "oru_computer_audio:000042"},
      {"Micrófono Estéreo", "micrófono_estéreo:000042"},
      {"HDMIOutput", "hdmi_output:000042"},
      {"", ":000042"},
      {"- _ -", ":000042"},
      {"  Mic  ", "mic:000042"},
      {"ÉCOUTE Casque", "écoute_casque:000042"},
      {"Mikrofon٣", "mikrofon٣:000042"},    // a non-ASCII digit is no digit
      {"e\u0301Mic", "e\u0301_mic:000042"}, // a combining accent stays with its letter
      {"Ünïcode2Ärger", "ünïcode_2_ärger:000042"},
      {"日本語 Mic", "日本語_mic:000042"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(track_id_for(c.name, 42), c.id) << c.name;
}

// Six digits is a minimum width, not a limit: 42 is padded to 000042, while 1234567 keeps all
// seven digits.
TEST(TrackIds, NumberTextAndStreamIds) {
  struct Case {
    std::uint32_t n;
    std::string text;
  } cases[] = {{0, "000000"},
               {42, "000042"},
               {123456, "123456"},
               {1234567, "1234567"},
               {4294967295u, "4294967295"}};
  for (const auto& c : cases) {
    EXPECT_EQ(number_text(c.n), c.text);
    EXPECT_EQ(stream_id_for(c.n), "stream-" + c.text);
    EXPECT_EQ(track_id_for("Mic", c.n), "mic:" + c.text);
  }
}
