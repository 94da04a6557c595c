// Frame sources: video files, single images, folders of images, capture devices and streams,
// read one frame at a time as 8-bit BGR images.
#ifndef FRAMELENS_APP_FRAME_SOURCE_H
#define FRAMELENS_APP_FRAME_SOURCE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "sources/wall_clock.h"

namespace framelens::app {

enum class SourceKind { video_file, image, image_folder, device, stream };

const char* source_kind_name(SourceKind kind);

struct Frame {
  cv::Mat image;                       // 8-bit BGR
  long long index = 0;                 // position in the source, from 0
  std::optional<double> timestamp_ms;  // position in time: file time, or time since the start
                                       // for live sources; none for images
  std::string file;                    // the image's file name, for image sources
  WallClock::time_point wall_time;     // when the frame was read
};

// How a live source fared: losses of the stream or device and the time without it.
struct ConnectionLog {
  long long losses = 0;
  double lost_seconds = 0.0;  // from each loss until the source was back (or the end)
  bool gave_up = false;       // lost for good: the reconnect attempts ran out
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Reads the next frame; false at the end of the source.
  virtual bool read(Frame& frame) = 0;
  // Passes over the next frame without decoding it where the source allows; false at the end.
  virtual bool skip() = 0;
  // Index that the next read or skip will have.
  virtual long long next_index() const = 0;

  virtual SourceKind kind() const = 0;
  // Frames per second of a file, 0 when not known.
  virtual double fps() const { return 0.0; }
  // Number of frames, -1 when not known (streams, devices).
  virtual long long frame_count() const = 0;
  bool is_live() const { return kind() == SourceKind::device || kind() == SourceKind::stream; }
  // Losses so far; none for a source that does not reconnect.
  virtual ConnectionLog connection_log() const { return {}; }
};

// Opens source_text: an existing image file, a folder of images, a string of digits (capture
// device), a URL or a video file (anything cv::VideoCapture opens). Throws SetupError saying why a
// source cannot be opened.
std::unique_ptr<FrameSource> open_source(const std::string& source_text);

// Makes a file source endless: when a pass through it ends, reopen() gives the source afresh
// and reading goes on from its first frame, indices (and times) counting on from the last pass
// rather than starting again at 0. A pass that yields no frame at all ends the source, so that
// a file emptied meanwhile does not spin. Live sources, which have no end to come back from,
// are returned as they are.
std::unique_ptr<FrameSource> loop_source(std::unique_ptr<FrameSource> source,
                                         std::function<std::unique_ptr<FrameSource>()> reopen);

// The source as the program's messages and summaries show it: a URL's user name and password
// ("rtsp://user:secret@host/") are replaced by "***", so that they stay out of logs.
std::string displayed_source(const std::string& source_text);

// Brings any image to 8-bit BGR.
cv::Mat to_bgr8(const cv::Mat& image);

}  // namespace framelens::app

#endif  // FRAMELENS_APP_FRAME_SOURCE_H
