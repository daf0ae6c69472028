#pragma once

// Conversion between compact UTF-8 JSON text and QVariant trees (maps, lists, scalars).

#include <QByteArray>
#include <QVariant>

// Writes a variant tree as compact JSON. Maps become objects (keys in the map's order),
// lists and string lists arrays, strings strings; bool, int, uint, qlonglong, qulonglong
// numbers; double and float numbers as "%.15g" writes them (with 17 digits above
// 1.79769313486231e308, where 15 would round beyond the largest double), not-a-number and the
// infinities null; QChar its digit value (-1 when not a digit). Every other type, and an
// invalid variant, is written null. Gives an empty array when memory runs out.
QByteArray VariantToJson(const QVariant& value);

// Reads JSON text (up to its first zero byte) whose root is an object or an array. null
// becomes an invalid QVariant; numbers become the first of int, uint, qlonglong, qulonglong
// that holds them, else the nearest double ("-0" the double -0.0; below the smallest double a
// zero). Returns an invalid QVariant when the text is not such JSON, is nested over 512
// containers deep or holds a number beyond the largest double, and when memory runs out.
QVariant JsonToVariant(const QByteArray& text);
