// The data model of the interface: the enumerations, the records with their
// lists, the value sets, and the text conversions of all of them.
#pragma once

#include <specdbi/enums.h>
#include <specdbi/records.h>
#include <specdbi/text.h>
