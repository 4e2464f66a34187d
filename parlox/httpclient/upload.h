// Media upload for plain chats: one file posted as a browser-style
// multipart form; the answer names the attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parlox/types/errors.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::httpclient {

struct WaveformData {
  std::vector<double> Amplitudes;
  int64_t SamplingFrequency = 0;

  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("amplitudes", &WaveformData::Amplitudes),
                      Field("sampling_frequency", &WaveformData::SamplingFrequency)};
  }
};

// One file to upload.
struct CourierMedia {
  std::string Filename;
  std::string MimeType;
  std::string Data;
  bool IsVoiceClip = false;
  std::optional<WaveformData> Waveform;
};

// The form body and its content type.
struct CourierPayload {
  std::string Body;
  std::string ContentType;
};

// Builds the multipart form of `media` with `boundary` ("voice_clip" and
// "voice_clip_waveform_data" for voice clips, then the file part "farr").
platform::Result<CourierPayload> newCourierMediaPayloadWithBoundary(const CourierMedia& media,
                                                                    std::string boundary);
// The same with a fresh random WebKit boundary.
platform::Result<CourierPayload> newCourierMediaPayload(const CourierMedia& media);

// Reads the attachment metadata of an answer (an array: its first element;
// an object: its member "0") into RealMetadata.
platform::Status parseMetadata(types::CourierUploadResponse& resp);

}  // namespace parlox::httpclient
