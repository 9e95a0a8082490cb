// Boost.JSON's out-of-line parts (error category, parser internals), built
// into the program once here instead of linking a separate library.
#include <boost/json/src.hpp>
