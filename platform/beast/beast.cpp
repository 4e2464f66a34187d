// The compiled parts of Boost.Asio (with its TLS streams) and Boost.Beast,
// once for the whole program. Every unit of the tree is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the
// top-level CMakeLists.txt), so their headers only declare what is defined
// here instead of compiling it into each unit that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
