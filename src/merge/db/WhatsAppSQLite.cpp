#include "merge/db/WhatsAppSQLite.h"

namespace {

std::vector<CellForm> Layout(std::initializer_list<std::pair<int, CellForm>> runs) {
  std::vector<CellForm> forms;
  for (const auto& run : runs) forms.insert(forms.end(), run.first, run.second);
  return forms;
}

}  // namespace

const std::vector<CellForm>& WhatsAppSQLite::MessageLayout() {
  static const std::vector<CellForm> k =
      Layout({{21, CellForm::Integer}, {2, CellForm::Double}, {4, CellForm::Text}});
  return k;
}

const std::vector<CellForm>& WhatsAppSQLite::MediaItemLayout() {
  static const std::vector<CellForm> k =
      Layout({{6, CellForm::Integer}, {4, CellForm::Float}, {1, CellForm::Double},
              {9, CellForm::Text}, {2, CellForm::Blob}});
  return k;
}

const std::vector<CellForm>& WhatsAppSQLite::MessageInfoLayout() {
  static const std::vector<CellForm> k = Layout({{3, CellForm::Integer}, {1, CellForm::Blob}});
  return k;
}

int WhatsAppSQLite::FastInsertWhatsAppMsgData(const char* sql, const Rows& rows,
                                              std::vector<int64_t>* keys) {
  return InsertLayout(sql, MessageLayout(), rows, 32, keys, /*skipRefused=*/true);
}

int WhatsAppSQLite::FastInsertWhatsAppAttData(const char* sql, const Rows& rows,
                                              std::vector<int64_t>* keys) {
  return InsertLayout(sql, MediaItemLayout(), rows, 32, keys, /*skipRefused=*/true);
}

int WhatsAppSQLite::FastInsertWhatsAppMsgInfoData(const char* sql, const Rows& rows,
                                                  std::vector<int64_t>* keys) {
  return InsertLayout(sql, MessageInfoLayout(), rows, 32, keys, /*skipRefused=*/true);
}
