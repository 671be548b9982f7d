// The recovery requests on the account's road, against the backup service
// and account stand-ins: which 404 says a backup is gone.
#include "services/backup/recovery_client.h"

#include <gtest/gtest.h>

#include "services/auth_http/account_fixture.h"
#include "standins/backup_service_standin.h"

namespace tolvarin::backup {
namespace {

using standins::Reply;

class Recovery : public test::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_TRUE(service.start());
    sign_in();
  }
  standins::BackupServiceStandin service{standin_};
};

TEST_F(Recovery, OnlyTheDownloadAddressesOwn404SaysTheBackupIsGone) {
  const auto client = recovery_http_client(service.base_url());
  ASSERT_TRUE(client);
  EXPECT_EQ(recovery_download_url(*client, *account().client(), "no-such-snapshot"),
            std::unexpected(std::string("sauvegarde introuvable")));

  // The token is refused and both refresh addresses answer 404: the backup
  // may well be there, the renewal failed.
  const std::string path = "/recovery/snapshots/no-such-snapshot/download";
  service.server().script({Reply{.status = 401, .path = path}});
  standin_.server().script({Reply{.status = 404, .path = "/oauth/desktop/refresh"},
                            Reply{.status = 404, .path = "/api/oauth/desktop/refresh"}});
  EXPECT_EQ(recovery_download_url(*client, *account().client(), "no-such-snapshot"),
            std::unexpected("recovery download_url: HTTP 404 sur " + standin_.base_url() + "/api/oauth/desktop/refresh"));
}

}  // namespace
}  // namespace tolvarin::backup
