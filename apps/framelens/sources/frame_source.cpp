#include "sources/frame_source.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "client/path_text.h"
#include "client/setup_error.h"

namespace framelens::app {

namespace fs = std::filesystem;

const char* source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::video_file:
      return "video";
    case SourceKind::image:
      return "image";
    case SourceKind::image_folder:
      return "image folder";
    case SourceKind::device:
      return "device";
    case SourceKind::stream:
      return "stream";
  }
  return "source";
}

cv::Mat to_bgr8(const cv::Mat& image) {
  cv::Mat eight_bit = image;
  if (image.depth() != CV_8U) {
    const double scale = image.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
    image.convertTo(eight_bit, CV_8U, scale);
  }
  cv::Mat bgr;
  switch (eight_bit.channels()) {
    case 1:
      cv::cvtColor(eight_bit, bgr, cv::COLOR_GRAY2BGR);
      return bgr;
    case 4:
      cv::cvtColor(eight_bit, bgr, cv::COLOR_BGRA2BGR);
      return bgr;
    default:
      return eight_bit;
  }
}

std::string displayed_source(const std::string& source_text) {
  const std::size_t scheme_end = source_text.find("://");
  if (scheme_end == std::string::npos) return source_text;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = source_text.find_first_of("/?#", authority);
  const std::size_t at = source_text.rfind(
      '@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
  if (at == std::string::npos || at < authority) return source_text;
  return source_text.substr(0, authority) + "***" + source_text.substr(at);
}

namespace {

using Clock = std::chrono::steady_clock;

class CaptureSource final : public FrameSource {
 public:
  CaptureSource(cv::VideoCapture capture, SourceKind kind)
      : capture_(std::move(capture)), kind_(kind), opened_at_(Clock::now()) {
    const double fps = capture_.get(cv::CAP_PROP_FPS);
    fps_ = fps > 0.0 && fps < 1000.0 ? fps : 0.0;
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    frame_count_ =
        kind_ == SourceKind::video_file && count > 0.0 ? static_cast<long long>(count + 0.5) : -1;
  }

  // Reads the first frame ahead, so that a source that opens but yields nothing is found out
  // before the run starts.
  bool read_ahead() { return take(pending_, pending_time_, pending_wall_time_); }

  bool read(Frame& frame) override {
    cv::Mat image;
    double time = 0.0;
    WallClock::time_point wall_time;
    if (!pending_.empty()) {
      image = std::move(pending_);
      pending_.release();
      time = pending_time_;
      wall_time = pending_wall_time_;
    } else if (!take(image, time, wall_time)) {
      return false;
    }
    frame.image = to_bgr8(image);
    frame.index = next_index_++;
    frame.file.clear();
    frame.timestamp_ms = time;
    frame.wall_time = wall_time;
    return true;
  }

  bool skip() override {
    if (!pending_.empty()) {
      pending_.release();
    } else if (!capture_.grab()) {
      return false;
    }
    ++next_index_;
    return true;
  }

  long long next_index() const override { return next_index_; }
  SourceKind kind() const override { return kind_; }
  double fps() const override { return fps_; }
  long long frame_count() const override { return frame_count_; }

 private:
  // The next frame and its time: the time since opening for live sources, the frame's place in
  // the file otherwise.
  bool take(cv::Mat& image, double& time_ms, WallClock::time_point& wall_time) {
    if (!capture_.read(image) || image.empty()) return false;
    wall_time = WallClock::now();
    // Only ever called for the frame at next_index_: a frame read ahead is taken first.
    const long long index = next_index_;
    if (is_live()) {
      time_ms = std::chrono::duration<double, std::milli>(Clock::now() - opened_at_).count();
    } else if (fps_ > 0.0) {
      time_ms = static_cast<double>(index) * 1000.0 / fps_;
    } else {
      time_ms = capture_.get(cv::CAP_PROP_POS_MSEC);
    }
    return true;
  }

  cv::VideoCapture capture_;
  SourceKind kind_;
  Clock::time_point opened_at_;
  double fps_ = 0.0;
  long long frame_count_ = -1;
  long long next_index_ = 0;
  cv::Mat pending_;
  double pending_time_ = 0.0;
  WallClock::time_point pending_wall_time_;
};

// A single image or the images of a folder, in file-name order.
class ImageListSource final : public FrameSource {
 public:
  ImageListSource(std::vector<fs::path> files, SourceKind kind, cv::Mat first)
      : files_(std::move(files)), kind_(kind), first_(std::move(first)) {}

  bool read(Frame& frame) override {
    while (next_ < files_.size()) {
      const std::size_t position = next_++;
      cv::Mat image = position == 0 && !first_.empty()
                          ? std::move(first_)
                          : cv::imread(narrow_path(files_[position]), cv::IMREAD_COLOR);
      if (image.empty()) continue;  // a file that stopped being readable is passed over
      frame.image = to_bgr8(image);
      frame.index = static_cast<long long>(position);
      frame.timestamp_ms.reset();
      frame.file = utf8_of(files_[position].filename());
      frame.wall_time = WallClock::now();
      return true;
    }
    return false;
  }

  bool skip() override {
    if (next_ >= files_.size()) return false;
    if (next_ == 0) first_.release();
    ++next_;
    return true;
  }

  long long next_index() const override { return static_cast<long long>(next_); }
  SourceKind kind() const override { return kind_; }
  long long frame_count() const override { return static_cast<long long>(files_.size()); }

 private:
  std::vector<fs::path> files_;
  SourceKind kind_;
  cv::Mat first_;  // decoded when the source was opened, to prove it readable
  std::size_t next_ = 0;
};

class LoopingSource final : public FrameSource {
 public:
  LoopingSource(std::unique_ptr<FrameSource> source,
                std::function<std::unique_ptr<FrameSource>()> reopen)
      : source_(std::move(source)),
        reopen_(std::move(reopen)),
        kind_(source_->kind()),
        fps_(source_->fps()) {}

  bool read(Frame& frame) override {
    while (!source_->read(frame)) {
      if (!start_next_pass()) return false;
    }
    ++frames_in_pass_;
    frame.index += index_offset_;
    if (frame.timestamp_ms) {
      const double time = *frame.timestamp_ms;
      if (last_time_) last_gap_ = time - *last_time_;
      last_time_ = time;
      frame.timestamp_ms = time + time_offset_ms_;
    }
    return true;
  }

  bool skip() override {
    while (!source_->skip()) {
      if (!start_next_pass()) return false;
    }
    ++frames_in_pass_;
    return true;
  }

  long long next_index() const override { return index_offset_ + source_->next_index(); }
  SourceKind kind() const override { return kind_; }
  double fps() const override { return fps_; }
  // Endless: the number of frames is the frame limit's business.
  long long frame_count() const override { return -1; }

 private:
  bool start_next_pass() {
    if (frames_in_pass_ == 0) return false;
    const long long pass_length = source_->next_index();
    // The next pass starts one frame after the last one of this pass, in time as in index.
    if (fps_ > 0.0) {
      time_offset_ms_ += static_cast<double>(pass_length) * 1000.0 / fps_;
    } else if (last_time_) {
      time_offset_ms_ += *last_time_ + std::max(last_gap_, 0.0);
    }
    index_offset_ += pass_length;
    // The finished source is closed before the next one opens, so that a pass never holds two
    // files open.
    source_.reset();
    source_ = reopen_();
    if (!source_) throw std::runtime_error("the source could not be opened again");
    frames_in_pass_ = 0;
    last_time_.reset();
    last_gap_ = 0.0;
    return true;
  }

  std::unique_ptr<FrameSource> source_;
  std::function<std::unique_ptr<FrameSource>()> reopen_;
  SourceKind kind_;
  double fps_ = 0.0;
  long long index_offset_ = 0;
  long long frames_in_pass_ = 0;
  double time_offset_ms_ = 0.0;
  std::optional<double> last_time_;  // of the pass under way, before the offset
  double last_gap_ = 0.0;
};

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool readable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

std::unique_ptr<FrameSource> open_capture(const std::string& source_text, SourceKind kind,
                                          bool file_on_disk = true) {
  cv::VideoCapture capture;
  if (kind == SourceKind::device) {
    capture.open(std::stoi(source_text));
  } else if ((kind == SourceKind::stream || (kind == SourceKind::video_file && file_on_disk)) &&
             cv::videoio_registry::hasBackend(cv::CAP_FFMPEG)) {
    // FFmpeg reads every common video file and stream; when it is there its answer is final,
    // which spares probing each other backend (and their error lines) with a file that is no
    // video at all or a stream that is down while it is being reconnected.
    capture.open(source_text, cv::CAP_FFMPEG);
  } else {
    capture.open(source_text);
  }
  if (!capture.isOpened()) {
    const char* what = kind == SourceKind::device   ? "cannot open capture device "
                       : kind == SourceKind::stream ? "cannot open stream "
                                                    : "cannot open video ";
    throw SetupError(
        what + displayed_source(source_text) +
        (kind == SourceKind::video_file ? " (not a video or image OpenCV can read)" : ""));
  }
  auto source = std::make_unique<CaptureSource>(std::move(capture), kind);
  if (!source->read_ahead())
    throw SetupError("cannot read a frame from " + displayed_source(source_text));
  return source;
}

}  // namespace

std::unique_ptr<FrameSource> loop_source(std::unique_ptr<FrameSource> source,
                                         std::function<std::unique_ptr<FrameSource>()> reopen) {
  if (source == nullptr || source->is_live()) return source;
  return std::make_unique<LoopingSource>(std::move(source), std::move(reopen));
}

std::unique_ptr<FrameSource> open_source(const std::string& source_text) {
  if (all_digits(source_text)) return open_capture(source_text, SourceKind::device);
  if (source_text.find("://") != std::string::npos)
    return open_capture(source_text, SourceKind::stream);

  const fs::path path = path_from_utf8(source_text);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) {
    std::vector<fs::path> images;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
      if (entry.is_regular_file() && cv::haveImageReader(narrow_path(entry.path()))) {
        // Absolute, so that the images stay found when the current directory changes.
        images.push_back(fs::absolute(entry.path()));
      }
    }
    if (error) throw SetupError("cannot list folder " + source_text + ": " + error.message());
    if (images.empty())
      throw SetupError("folder " + source_text + " holds no image OpenCV can read");
    std::sort(images.begin(), images.end());
    return std::make_unique<ImageListSource>(std::move(images), SourceKind::image_folder,
                                             cv::Mat());
  }
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) throw SetupError(source_text + " is not a file");
    if (!readable(path)) throw SetupError("cannot read " + source_text + " (permission denied?)");
    if (cv::haveImageReader(narrow_path(path))) {
      cv::Mat image = cv::imread(narrow_path(path), cv::IMREAD_COLOR);
      if (image.empty()) throw SetupError("cannot decode image " + source_text);
      return std::make_unique<ImageListSource>(std::vector<fs::path>{path}, SourceKind::image,
                                               std::move(image));
    }
    return open_capture(narrow_path(path), SourceKind::video_file);
  }
  // Image sequences such as frames/%04d.png name no single file.
  if (source_text.find('%') != std::string::npos) {
    return open_capture(source_text, SourceKind::video_file, /*file_on_disk=*/false);
  }
  throw SetupError("no such file or folder: " + source_text);
}

}  // namespace framelens::app
