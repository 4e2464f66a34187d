// The desktop browser the clients present themselves as: Chrome 141 on Linux.
// Every request that carries a user agent or client hints takes them from here.
#pragma once

namespace platform::http::identity {

inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";
// Client hints (sec-ch-ua…).
inline constexpr char kSecChUa[] = R"("Chromium";v="141", "Google Chrome";v="141", "Not-A.Brand";v="99")";
inline constexpr char kSecChUaFullVersionList[] =
    R"("Chromium";v="141.0.7390.122", "Google Chrome";v="141.0.7390.122", "Not-A.Brand";v="99.0.0.0")";
inline constexpr char kSecChUaPlatform[] = R"("Linux")";
inline constexpr char kSecChUaMobile[] = "?0";

}  // namespace platform::http::identity
