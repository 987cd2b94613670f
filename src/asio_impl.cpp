// The compiled parts of the networking and HTTP libraries, built once for the
// whole program instead of in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
