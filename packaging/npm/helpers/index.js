"use strict";
// The absolute paths of the programs in this package. quorvix-capture finds its engine library
// through the relative run path ../lib, so bin/ and lib/ stay side by side.
const path = require("node:path");

module.exports = {
  capture: path.join(__dirname, "bin", "quorvix-capture"),
  shortcuts: path.join(__dirname, "bin", "quorvix-shortcuts"),
};
