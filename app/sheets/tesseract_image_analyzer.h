// TesseractImageAnalyzer: the text (Tesseract) and the machine-readable codes
// (ZBar) of a picture, found in one pass on a worker thread that this object
// owns, starts on first use and stops and joins when it goes (or at Close).
// The main thread only hands the picture over and takes the result back on
// its loop. A picture is greyed and scaled so that its longer side is at most
// 4,000 px; recognition stops after 10 s (the codes found are kept, the text
// is dropped); an analysis whose task is dropped (the picture view's token
// moved on) is cancelled, waiting or running. Text is read in the installed
// languages of the list (English by default); with none of them installed
// only codes are found, without any message. Everything stays on this
// machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/sheets/image_analyzer.h"

typedef struct _GdkTexture GdkTexture;

namespace platform::mainloop {
class MainExecutor;
}

namespace app::sheets {

// The user-defaults key of the languages text is read in: an array of
// Tesseract's language names ("eng", "deu" …); missing or empty: English.
inline constexpr char kLiveTextLanguagesKey[] = "LiveTextLanguages";

// A picture in 8-bit grey as recognition reads it.
struct GreyPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width × height, rows without padding
  double scale = 1;             // these pixels per pixel of the picture
};

// `picture` in grey on white, scaled down so that its longer side is at most
// `maxSide`. Any thread, for a texture in memory (as pictures from files are).
GreyPicture greyForRecognition(GdkTexture* picture, int maxSide);

// The codes ZBar finds in `grey`, with boxes in the picture's pixels.
std::vector<DetectedCode> findCodes(const GreyPicture& grey);

// Tesseract on one thread: made, used and destroyed there.
class TextRecognizer {
 public:
  // Loads the installed languages of `languages` from the data Tesseract was
  // installed with.
  explicit TextRecognizer(const std::vector<std::string>& languages);
  ~TextRecognizer();
  TextRecognizer(const TextRecognizer&) = delete;
  TextRecognizer& operator=(const TextRecognizer&) = delete;

  // The languages loaded, "+"-joined; empty when none is installed.
  const std::string& languages() const { return loaded_; }
  // The lines in reading order with boxes in the picture's pixels; none
  // when `stop` said so or `limit` passed first.
  std::optional<std::vector<TextLine>> recognize(const GreyPicture& grey, std::chrono::milliseconds limit,
                                                 const std::function<bool()>& stop);

 private:
  struct Api;
  std::unique_ptr<Api> api_;
  std::string loaded_;
};

class TesseractImageAnalyzer : public ImageAnalyzer {
 public:
  struct Options {
    std::vector<std::string> languages{"eng"};
    int maxSide = 4000;
    std::chrono::milliseconds timeLimit{10000};
    // Where results are handed back; null: the main loop's executor.
    platform::mainloop::MainExecutor* executor = nullptr;
  };
  struct Counts {
    uint64_t started = 0;    // analyses the worker began
    uint64_t finished = 0;   // ended with a result
    uint64_t cancelled = 0;  // dropped while waiting or stopped while running
    bool operator==(const Counts&) const = default;
  };

  explicit TesseractImageAnalyzer(Options options);
  TesseractImageAnalyzer() : TesseractImageAnalyzer(Options{}) {}
  ~TesseractImageAnalyzer() override;
  TesseractImageAnalyzer(const TesseractImageAnalyzer&) = delete;
  TesseractImageAnalyzer& operator=(const TesseractImageAnalyzer&) = delete;

  // Main thread.
  platform::mainloop::Task<std::optional<ImageAnalysis>> analyze(Glib::RefPtr<Gdk::Texture> picture) override;
  // Cancels what is queued or running and joins the worker; later analyses
  // fail at once. Idempotent.
  void Close();

  // Any thread.
  Counts counts() const;
  // No analysis queued or running.
  bool idle() const;
  // The size last handed to recognition (width, height), for tests.
  std::pair<int, int> lastRecognisedSize() const;

  struct Job;

 private:
  void run();
  void analyzeOnWorker(Job& job, std::unique_ptr<TextRecognizer>& recognizer);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  std::shared_ptr<Job> running_;            // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  Counts counts_;                           // guarded by mu_
  std::pair<int, int> lastSize_;            // guarded by mu_
  std::thread worker_;                      // started under mu_ on first use; joined by Close
};

}  // namespace app::sheets
