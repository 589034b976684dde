// Helpers of the table-driven Windows tests: rows that print as their names
// and give their names to the parameterised tests.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

// In the including file's unnamed namespace, beside the rows, so that
// GoogleTest finds PrintTo by the rows' namespace.
namespace {

// Table rows print as their names in GoogleTest's messages.
template <class Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

}  // namespace
