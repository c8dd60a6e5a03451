// The API's handlers, private to the area (the public header is api.h).
#pragma once

namespace velqor::web {

class Page;

void apiSites(Page& p);
void apiSiteCreate(Page& p);
void apiSiteDelete(Page& p);
void apiDatabases(Page& p);
void apiDatabaseCreate(Page& p);
void apiDatabaseDelete(Page& p);
void apiZone(Page& p);
void apiRecordsSet(Page& p);
void apiRecordsDelete(Page& p);
void apiMailAccounts(Page& p);
void apiMailAccountCreate(Page& p);
void apiMailAccountDelete(Page& p);
void apiApps(Page& p);
void apiAppAction(Page& p);
void apiContainers(Page& p);
void apiContainerAction(Page& p);

}  // namespace velqor::web
