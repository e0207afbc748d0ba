// The compiled parts of Boost.JSON and Boost.URL, built with libc++ here: Debian's libraries
// are built against libstdc++, whose strings and containers libc++ code cannot pass them.

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
