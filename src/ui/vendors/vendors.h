// The short public name of the vendor screen's operations.
#pragma once

#include "ui/vendors/operations/vendor_operations.h"
