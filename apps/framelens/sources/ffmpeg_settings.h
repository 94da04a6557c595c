// FFmpeg's settings for every capture of a run. OpenCV takes them from its environment
// variables: the log level when it first uses FFmpeg, the capture options at each opening, so
// they are set before the first source is opened.
#ifndef FRAMELENS_APP_FFMPEG_SETTINGS_H
#define FRAMELENS_APP_FFMPEG_SETTINGS_H

#include <string>

namespace framelens::app {

// Without verbose, FFmpeg's own log lines ("[http @ 0x...] Stream ends prematurely") are
// silenced: the program says itself what happens to a source. A level the user set in
// OPENCV_FFMPEG_LOGLEVEL is kept. rtsp_transport ("tcp", "udp"; empty: OpenCV's default,
// tcp) is added to OPENCV_FFMPEG_CAPTURE_OPTIONS.
void apply_ffmpeg_settings(bool verbose, const std::string& rtsp_transport);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_FFMPEG_SETTINGS_H
