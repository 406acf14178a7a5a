-- cURL: easy handles over the raising "lcurl" core; failures are raised as lcurl error objects.
return require("cURL.impl.cURL")(require("lcurl"))
