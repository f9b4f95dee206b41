#pragma once
// The configuration model is read from and written back to the YAML layer's
// tree (yaml/); its names are this namespace's vocabulary.
//
// The reading layer, header by header:
//   yaml/yaml_value.h   the tree; drop_tags, tag_name
//   yaml/yaml_text.h    text -> tree (libyaml events, core schema, limits), tree -> text
//   read_error.h     the catalogue of reading messages; every reader builds its errors there
//   record_reader.h  read_record (key tables), key groups, enum choices, untagged
//                    shapes, tagged entries ("type") and buffering
//   value_readers.h  bool/string/integer/port/list/map readers, bind address, mode, log level
//   section_forms.h  how a section value (null, tagged null, wrong kind) reaches its reader
//   ordered_map.h    the insertion-ordered map used for every name-keyed map
//   config.h, config_reader.h   the Config record and the document reader
//   yaml_writer.h, check_compare.h   writers back to YamlValue and what the checks use

#include "yaml/yaml_text.h"
#include "yaml/yaml_value.h"

namespace vx::config {

using yaml::drop_tags;
using yaml::integer_text;
using yaml::is_plain_null;
using yaml::number_as_double;
using yaml::ScalarStyle;
using yaml::SourceMark;
using yaml::tag_key_text;
using yaml::tag_name;
using yaml::YamlKind;
using yaml::YamlLimits;
using yaml::YamlPair;
using yaml::YamlValue;

}  // namespace vx::config
