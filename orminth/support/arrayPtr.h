// arrayPtr lives beside matrixPtr.
#pragma once
#include "orminth/support/matrixPtr.h"
