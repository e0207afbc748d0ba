// The compiled parts of Boost.JSON and Boost.URL, built into the Windows program rather than
// linked from libraries that the cross toolchain does not have.

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
