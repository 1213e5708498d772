// quanta/: quantities with units, one file per stage (unit, quantity, format, calendar,
// error; this header gathers them), measures and the astronomy beneath them (astro).
// Stands apart from the tables: includes only its own files, the shared headers and,
// of values/, module_error.hpp and byte_order.hpp.
//
// Quantities with units: unit parsing, quantity arithmetic, text forms and calendar
// conversions. Independent of the table engine.
#pragma once

#include "quanta/calendar.hpp"
#include "quanta/error.hpp"
#include "quanta/format.hpp"
#include "quanta/quantity.hpp"
#include "quanta/unit.hpp"
