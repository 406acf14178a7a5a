-- cURL.safe: the same handles over "lcurl.safe"; failures answer nil and the lcurl error object.
return require("cURL.impl.cURL")(require("lcurl.safe"))
