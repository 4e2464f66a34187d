// The service's error replies: GraphQL error entries, the error envelope and
// the media upload reply, with their error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "parlox/types/stringorint.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::types {

// One entry of a GraphQL reply's error list.
struct GraphQLError : platform::ErrorDetail {
  std::string Message;
  std::string Severity;
  std::vector<std::string> MIDs;
  std::string DebugLink;
  int64_t Code = 0;
  platform::json::Raw ApiErrorCode;
  std::string Summary;
  std::string Description;
  platform::json::Raw DescriptionHTML;
  std::string DescriptionRaw;
  bool IsSilent = false;
  bool IsTransient = false;
  bool IsNotCritical = false;
  bool RequiresReauth = false;
  bool AllowUserRetry = false;
  platform::json::Raw DebugInfo;
  platform::json::Raw QueryPath;
  std::string DvtraceID;
  std::string WWWRequestID;
  std::vector<std::string> Path;

  // "graphql error at <path joined by .>: <summary - description, or message>".
  std::string Error() const;
  std::string HumanError() const { return Description; }
  // The entry as an error value; As<GraphQLError> finds it again.
  platform::Error AsError() const;

  static auto JsonFields() {
    using platform::json::Field;
    using T = GraphQLError;
    return std::tuple{
        Field("message", &T::Message),
        Field("severity", &T::Severity),
        Field("mids", &T::MIDs),
        Field("debug_link", &T::DebugLink),
        Field("code", &T::Code),
        Field("api_error_code", &T::ApiErrorCode),
        Field("summary", &T::Summary),
        Field("description", &T::Description),
        Field("description_html", &T::DescriptionHTML),
        Field("description_raw", &T::DescriptionRaw),
        Field("is_silent", &T::IsSilent),
        Field("is_transient", &T::IsTransient),
        Field("is_not_critical", &T::IsNotCritical),
        Field("requires_reauth", &T::RequiresReauth),
        Field("allow_user_retry", &T::AllowUserRetry),
        Field("debug_info", &T::DebugInfo),
        Field("query_path", &T::QueryPath),
        Field("dvtrace_id", &T::DvtraceID),
        Field("www_request_id", &T::WWWRequestID),
        Field("path", &T::Path),
    };
  }
};

// The detail of the error made by WrapGQLErrors: every entry, in order.
struct GraphQLErrors : platform::ErrorDetail {
  std::vector<GraphQLError> Errors;
};

// The service's error envelope.
struct ErrorResponse : platform::ErrorDetail {
  int64_t ErrorCode = 0;
  std::string ErrorSummary;
  std::string ErrorDescription;
  std::string RedirectTo;
  std::vector<std::optional<GraphQLError>> Errors;  // a null entry stays absent

  // "<code>: <description>".
  std::string Error() const;
  // The envelope as an error value; As<ErrorResponse> finds it again.
  platform::Error AsError() const;
  // True when `err` or anything it wraps carries an ErrorResponse with this ErrorCode.
  bool Is(const platform::Error& err) const;
  // No error for an empty list; else one error whose text is the entries' texts,
  // one per line (null entries skipped), with the entries kept as GraphQLErrors.
  std::optional<platform::Error> WrapGQLErrors() const;

  // The envelope's fields, in order; the replies that carry them at their top
  // level join these to their own.
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = ErrorResponse;
    return std::tuple{Field("error", &T::ErrorCode, kOmitEmpty),
                      Field("errorSummary", &T::ErrorSummary, kOmitEmpty),
                      Field("errorDescription", &T::ErrorDescription, kOmitEmpty),
                      Field("redirectTo", &T::RedirectTo, kOmitEmpty),
                      Field("errors", &T::Errors, kOmitEmpty)};
  }
};

// The IDs and names of an uploaded file.
struct FileMetadata {
  StringOrInt FileID;
  StringOrInt AudioID;
  StringOrInt VideoID;
  StringOrInt ImageID;
  StringOrInt GifID;
  std::string Filename;
  std::string Filetype;
  std::string Src;
  std::string ThumbnailSrc;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = FileMetadata;
    return std::tuple{Field("file_id", &T::FileID, kOmitEmpty),     Field("audio_id", &T::AudioID, kOmitEmpty),
                      Field("video_id", &T::VideoID, kOmitEmpty),   Field("image_id", &T::ImageID, kOmitEmpty),
                      Field("gif_id", &T::GifID, kOmitEmpty),       Field("filename", &T::Filename, kOmitEmpty),
                      Field("filetype", &T::Filetype, kOmitEmpty),  Field("src", &T::Src, kOmitEmpty),
                      Field("thumbnail_src", &T::ThumbnailSrc, kOmitEmpty)};
  }
};

struct MediaPayloads {
  platform::json::Raw UploadID;
  platform::json::Raw Metadata;  // decoded separately by the upload

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("uploadID", &MediaPayloads::UploadID, kOmitEmpty),
                      Field("metadata", &MediaPayloads::Metadata, kOmitEmpty)};
  }
};

// The media upload reply: the error envelope's fields at the top level plus
// the upload's own members.
struct CourierUploadResponse : ErrorResponse {
  std::string Raw;           // the reply's bytes; not part of the JSON form
  FileMetadata RealMetadata; // filled by the upload; not part of the JSON form
  int64_t Ar = 0;
  std::optional<MediaPayloads> Payload;
  platform::json::Raw Hsrp;
  std::string Lid;
  std::string Redirect;

  platform::Error AsError() const;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = CourierUploadResponse;
    return std::tuple_cat(ErrorResponse::JsonFields(),
                          std::tuple{Field("__ar", &T::Ar, kOmitEmpty),
                      Field("payload", &T::Payload, kOmitEmpty),
                      Field("hsrp", &T::Hsrp, kOmitEmpty),
                      Field("lid", &T::Lid, kOmitEmpty),
                                     Field("redirect", &T::Redirect, kOmitEmpty)});
  }
};

}  // namespace parlox::types
