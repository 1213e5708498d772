// Quantities with units: unit parsing, quantity arithmetic, text forms and calendar
// conversions. Independent of the table engine.
//
// Layout: quanta/ holds one file per stage (unit, quantity, format, calendar, error);
// this header gathers them. quanta/, like measures and astro, includes only its own files
// and the platform helpers result, text and panic.
#pragma once

#include "quanta/calendar.hpp"
#include "quanta/error.hpp"
#include "quanta/format.hpp"
#include "quanta/quantity.hpp"
#include "quanta/unit.hpp"
