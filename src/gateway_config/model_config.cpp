/*
 * Holds the model choice in memory as five values behind one reader-writer lock. Single-field
 * calls copy or replace one value per lock period, while the snapshot and whole-set calls handle
 * all five in one. Two getters in a row may therefore straddle a change, so a caller that needs
 * matching values takes the snapshot.
 */
#include <shared_mutex>

#include "gateway_config/gateway_config.hpp"

namespace kestrimon::gateway_config {
namespace {

struct Cell {
  std::shared_mutex m;
  ModelConfig value{"bq", "", "", "", ""};
};

Cell& cell() {
  static Cell c;
  return c;
}

template <class F>
std::string read_field(F field) {
  auto& c = cell();
  std::shared_lock lock(c.m);
  // The result is a copy made while the shared lock is still held, so the caller never keeps a
  // reference into the cell.
  return field(c.value);
}

// The accessor must return a reference, hence the setters' explicit return type; a deduced one
// would copy the field and the assignment would be lost.
template <class F>
void write_field(F field, std::string value) {
  auto& c = cell();
  std::unique_lock lock(c.m);
  field(c.value) = std::move(value);
}

}  // namespace

std::string get_provider_key() { return read_field([](ModelConfig& m) { return m.provider_key; }); }
std::string get_model_id() { return read_field([](ModelConfig& m) { return m.model_id; }); }
std::string get_model_name() { return read_field([](ModelConfig& m) { return m.model_name; }); }
std::string get_api_key() { return read_field([](ModelConfig& m) { return m.api_key; }); }
std::string get_base_url() { return read_field([](ModelConfig& m) { return m.base_url; }); }

void set_provider_key(std::string v) { write_field([](ModelConfig& m) -> std::string& { return m.provider_key; }, std::move(v)); }
void set_model_id(std::string v) { write_field([](ModelConfig& m) -> std::string& { return m.model_id; }, std::move(v)); }
void set_model_name(std::string v) { write_field([](ModelConfig& m) -> std::string& { return m.model_name; }, std::move(v)); }
void set_api_key(std::string v) { write_field([](ModelConfig& m) -> std::string& { return m.api_key; }, std::move(v)); }
void set_base_url(std::string v) { write_field([](ModelConfig& m) -> std::string& { return m.base_url; }, std::move(v)); }

ModelConfig model_config_snapshot() {
  auto& c = cell();
  std::shared_lock lock(c.m);
  return c.value;
}

void set_model_config_values(const ModelConfig& config) {
  auto& c = cell();
  std::unique_lock lock(c.m);
  c.value = config;
}

void apply_model_config(const ModelConfig& config) { set_model_config_values(config); }

}  // namespace kestrimon::gateway_config
