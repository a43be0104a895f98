// Unit tests of the engine, application and device endpoints over the
// in-memory fake transport.
#include <gtest/gtest.h>
