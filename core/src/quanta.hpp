// Quantities with units: unit parsing, quantity arithmetic, text forms and calendar
// conversions. Independent of the table engine.
#pragma once

#include "quanta/calendar.hpp"
#include "quanta/error.hpp"
#include "quanta/format.hpp"
#include "quanta/quantity.hpp"
#include "quanta/unit.hpp"
