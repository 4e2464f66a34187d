// Helpers for routing the alternatives of a std::variant with std::visit. A
// visitor built from one lambda per alternative does not compile when an
// alternative has no lambda, so a new kind added to a variant must be routed
// somewhere before the code builds again.
#pragma once

#include <concepts>

namespace platform {

// A visitor made of lambdas: std::visit(Overloaded{[](const A&) {}, [](const B&) {}}, v).
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// True when T is one of Ts. A visitor's lambda for the kinds it deliberately
// leaves alone names them: [](const auto& e) requires OneOf<…> keeps the
// visitor exhaustive, unlike a catch-all.
template <class T, class... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

}  // namespace platform
